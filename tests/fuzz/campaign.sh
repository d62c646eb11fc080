#!/usr/bin/env bash
# Long fuzzing campaigns and coverage of the kept corpora, behind ./run fuzz.
#
#   campaign.sh run BUILD MINUTES [TARGET...]
#       fuzzes each target for MINUTES, side by side (one per core; FUZZ_JOBS
#       sets how many at once), starting from its kept corpus, restarting after
#       a finding until its time is up; then merges what was found into the
#       kept corpora (tests/fuzz/corpus/<target>/, minimised) and prints a table.
#   campaign.sh coverage BUILD [TARGET...]
#       replays each kept corpus in BUILD (a coverage build) and prints the line
#       coverage of the source files the target exists to reach.
#
# BUILD is a build directory whose fuzz_targets.txt lists the targets.
set -euo pipefail

die() {
  echo "fuzz: $*" >&2
  exit 2
}

# Reads the manifest into parallel arrays, keeping only the named targets (all
# of them when none is named).
load_targets() {
  local build=$1
  shift
  local manifest=$build/fuzz_targets.txt
  [ -s "$manifest" ] || die "no fuzz targets listed in $manifest"
  NAMES=() EXES=() KEPT=() DICTS=() SUBJECTS=()
  local name exe kept dict subjects wanted
  while read -r name exe kept dict subjects; do
    if [ $# -gt 0 ]; then
      wanted=0
      for target in "$@"; do
        [ "$target" = "$name" ] && wanted=1
      done
      [ $wanted -eq 1 ] || continue
    fi
    NAMES+=("$name") EXES+=("$exe") KEPT+=("$kept") DICTS+=("$dict") SUBJECTS+=("$subjects")
  done <"$manifest"
  for target in "$@"; do
    grep -q "^$target " "$manifest" ||
      die "unknown target '$target'; the targets are: $(cut -d' ' -f1 "$manifest" | tr '\n' ' ')"
  done
}

# ---------------------------------------------------------------------------
# Campaign
# ---------------------------------------------------------------------------

# One target for its whole time. A finding ends a libFuzzer run: the input is
# kept in artifacts/ and the run starts again from the corpus so far.
fuzz_one() {
  local exe=$1 kept=$2 dict=$3 seconds=$4 work=$5
  local deadline=$(($(date +%s) + seconds))
  local dict_option=()
  [ "$dict" != - ] && dict_option=(-dict="$dict")
  mkdir -p "$work/new" "$work/artifacts"
  local remaining runs=0
  while remaining=$((deadline - $(date +%s))) && [ $remaining -gt 0 ]; do
    runs=$((runs + 1))
    if "$exe" -max_total_time=$remaining -print_final_stats=1 -rss_limit_mb=2048 -timeout=25 \
      -artifact_prefix="$work/artifacts/" "${dict_option[@]}" "$work/new" "$kept" \
      >>"$work/log" 2>&1; then
      break
    fi
    # An input that fails at once every time would only spin.
    [ $runs -lt 100 ] || break
  done
  echo $runs >"$work/runs"
}

# Replaces the kept corpus with the minimised union of it and what was found;
# inputs named regression-* (a mended finding each) stay as they are.
merge_into_kept() {
  local exe=$1 kept=$2 work=$3
  rm -rf "$work/merged"
  mkdir -p "$work/merged"
  if "$exe" -merge=1 -rss_limit_mb=2048 -timeout=25 "$work/merged" "$kept" "$work/new" \
    >"$work/merge.log" 2>&1 && [ -n "$(ls -A "$work/merged")" ]; then
    # A finding's regression input keeps its name, whatever the merge thinks of it.
    find "$kept" -type f ! -name 'regression-*' -delete
    cp "$work/merged"/* "$kept"/
  else
    echo "fuzz: merging into $kept failed (see $work/merge.log); the kept corpus is unchanged" >&2
  fi
}

campaign() {
  local build=$1 minutes=$2
  shift 2
  [[ "$minutes" =~ ^[0-9]+$ ]] && [ "$minutes" -gt 0 ] || die "MINUTES must be a whole number above 0"
  load_targets "$build" "$@"
  local count=${#NAMES[@]}
  local jobs=${FUZZ_JOBS:-$(nproc)}
  [ "$jobs" -gt "$count" ] && jobs=$count
  local root
  root=$build/fuzz-campaign/$(date -u +%Y%m%dT%H%M%SZ)
  mkdir -p "$root"
  local rounds=$(((count + jobs - 1) / jobs))
  echo "fuzz: $count targets, $jobs at a time, $minutes min each: about $((rounds * minutes)) min; logs in $root"
  local index
  for index in "${!NAMES[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
      wait -n || true
    done
    fuzz_one "${EXES[$index]}" "${KEPT[$index]}" "${DICTS[$index]}" $((minutes * 60)) \
      "$root/${NAMES[$index]}" &
  done
  wait

  printf '%-28s %14s %9s %7s %7s %14s %9s\n' target executions exec/s cov ft corpus findings
  local work executions seconds coverage features files kib findings
  for index in "${!NAMES[@]}"; do
    work=$root/${NAMES[$index]}
    merge_into_kept "${EXES[$index]}" "${KEPT[$index]}" "$work"
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | awk '{ n += $1 } END { print n + 0 }')
    seconds=$((minutes * 60))
    coverage=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
    features=$(grep -o 'ft: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
    files=$(find "${KEPT[$index]}" -type f | wc -l)
    kib=$(find "${KEPT[$index]}" -type f -printf '%s\n' | awk '{ n += $1 } END { print int((n + 1023) / 1024) }')
    findings=$(find "$work/artifacts" -type f | wc -l)
    printf '%-28s %14s %9s %7s %7s %14s %9s\n' "${NAMES[$index]}" "${executions:-0}" \
      "$((${executions:-0} / seconds))" "${coverage:--}" "${features:--}" \
      "$files/${kib}KiB" "$findings"
  done
  local found
  found=$(find "$root" -path '*/artifacts/*' -type f)
  if [ -n "$found" ]; then
    echo "fuzz: findings (reproduce with the target's executable and the file):"
    echo "$found" | sed 's/^/  /'
    return 1
  fi
}

# ---------------------------------------------------------------------------
# Coverage
# ---------------------------------------------------------------------------

coverage() {
  local build=$1
  shift
  load_targets "$build" "$@"
  local profdata=llvm-profdata-14 cov=llvm-cov-14
  command -v $cov >/dev/null || die "llvm-cov-14 is missing (Debian package llvm-14)"
  local root=$build/fuzz-coverage-runs
  local index work subjects
  printf '%-28s %8s %8s %7s\n' target lines covered percent
  for index in "${!NAMES[@]}"; do
    work=$root/${NAMES[$index]}
    rm -rf "$work"
    mkdir -p "$work"
    LLVM_PROFILE_FILE="$work/%p.profraw" "${EXES[$index]}" -runs=0 -rss_limit_mb=4096 \
      "${KEPT[$index]}" >"$work/log" 2>&1 || echo "fuzz: replay of ${NAMES[$index]} failed (see $work/log)" >&2
    $profdata merge -sparse "$work"/*.profraw -o "$work/corpus.profdata"
    IFS=, read -r -a subjects <<<"${SUBJECTS[$index]}"
    # Columns: file, regions (3), functions (3), lines (total, missed, percent), branches.
    $cov report "${EXES[$index]}" -instr-profile="$work/corpus.profdata" "${subjects[@]}" \
      >"$work/report.txt"
    awk -v name="${NAMES[$index]}" -v root="$(cd "$(dirname "$0")/../.." && pwd)" '
      $1 ~ /^(\/|[a-z])/ && NF >= 10 && $1 != "Filename" && $1 != "TOTAL" {
        files[++n] = $1; total[n] = $8; missed[n] = $9
      }
      END {
        for (i = 1; i <= n; i++) { t += total[i]; m += missed[i] }
        printf "%-28s %8d %8d %6.1f%%\n", name, t, t - m, t ? 100 * (t - m) / t : 0
        for (i = 1; i <= n; i++) {
          file = files[i]; sub("^" root "/", "", file)
          printf "  %-40s %6d %8d %6.1f%%\n", file, total[i], total[i] - missed[i],
                 total[i] ? 100 * (total[i] - missed[i]) / total[i] : 0
        }
      }' "$work/report.txt"
  done
}

case "${1:-}" in
  run) campaign "${@:2}" ;;
  coverage) coverage "${@:2}" ;;
  *) die "usage: campaign.sh run BUILD MINUTES [TARGET...] | campaign.sh coverage BUILD [TARGET...]" ;;
esac
