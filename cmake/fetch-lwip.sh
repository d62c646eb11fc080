#!/usr/bin/env bash
# fetch-lwip.sh <folder>: Debian's lwip source package, unpacked into <folder>/lwip.
#
# lwIP is a dependency, not our code: it is fetched from the Debian mirror this
# machine already uses, with an apt source list and state of our own beside it
# (<folder>/apt), so the system's apt configuration stays as it is. Runs once;
# later builds find the unpacked tree and do nothing.
set -euo pipefail

folder=$1
package=lwip
tree=$folder/lwip
[ -f "$tree/.unpacked" ] && exit 0

fail() {
  echo "lwIP: $*" >&2
  echo "lwIP: the network stack image needs Debian's '$package' source package;" \
    "check that the mirror is reachable, then build again" >&2
  exit 1
}

# The mirror and suite of the machine's first Debian source: deb822 files first,
# then the one-line format. The base suite (no -updates or -security) carries
# the package.
mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk '
      function flush() {
        if (deb && uri != "" && suite != "") { print uri, suite, key; found = 1; exit }
        deb = 0; uri = ""; suite = ""; key = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i !~ /-/) { suite = $i; break } }
      tolower($1) == "signed-by:" { key = $2 }
      END { if (!found) flush() }
    ' "$file" | head -n 1
  done
  if [ -f /etc/apt/sources.list ]; then
    awk '
      $1 != "deb" { next }
      {
        key = ""; i = 2
        if ($i ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /signed-by=/) { key = $i; sub(/.*signed-by=/, "", key); sub(/\]$/, "", key) }
            if ($i ~ /\]$/) { i++; break }
          }
        }
        if ($(i + 1) !~ /-/) { print $i, $(i + 1), key; exit }
      }
    ' /etc/apt/sources.list | head -n 1
  fi
}

read -r uri suite key < <(mirror | head -n 1) || true
[ -n "${uri:-}" ] && [ -n "${suite:-}" ] ||
  fail "no Debian mirror found in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list"
[ -n "${key:-}" ] || key=/usr/share/keyrings/debian-archive-keyring.gpg

state=$folder/apt
rm -rf "$state" "$tree"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/download"
echo "deb-src [signed-by=$key] $uri $suite main" >"$state/sources.list"
apt=(apt-get -q -o "Dir::Etc::SourceList=$state/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -o APT::Sandbox::User=root)

echo "lwIP: fetching Debian's $package source package from $uri $suite"
"${apt[@]}" --error-on=any update >"$state/update.log" 2>&1 ||
  fail "apt-get update against $uri $suite failed (see $state/update.log)"
(cd "$state/download" && "${apt[@]}" source --download-only "$package") >"$state/source.log" 2>&1 ||
  fail "apt-get source $package failed (see $state/source.log)"

orig=$(find "$state/download" -maxdepth 1 -name "${package}_*.orig.tar.*" | head -n 1)
[ -n "$orig" ] || fail "the source package has no .orig tarball"
mkdir -p "$tree"
tar -xf "$orig" -C "$tree" --strip-components=1 || fail "cannot unpack $orig"
[ -f "$tree/src/core/tcp.c" ] || fail "$orig does not hold lwIP's sources"
basename "$orig" >"$tree/.unpacked"
echo "lwIP: $(basename "$orig") unpacked into $tree"
