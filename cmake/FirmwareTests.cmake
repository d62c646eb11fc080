# firmware_test(<layer> <name> SOURCES ... LIBRARIES ... [LABELS ...])
#
# Every test carries its layer as the first part of its name and as a label,
# so that one layer runs alone: ctest -L interop.
set(FIRMWARE_LAYERS unit driver interop firmware fault fuzz)

function(firmware_test LAYER NAME)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBRARIES;LABELS;ARGS" ${ARGN})
  if(NOT LAYER IN_LIST FIRMWARE_LAYERS)
    message(FATAL_ERROR "unknown test layer ${LAYER}")
  endif()
  set(EXE ${LAYER}_${NAME})
  string(REPLACE "." "_" EXE ${EXE})
  add_executable(${EXE} ${T_SOURCES})
  target_link_libraries(${EXE} PRIVATE ${T_LIBRARIES} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${EXE} PRIVATE FIRMWARE_IMAGE_DIR="${FIRMWARE_IMAGE_DIR}"
                                            FIRMWARE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${LAYER}.${NAME} COMMAND ${EXE} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${LAYER}.${NAME} PROPERTIES LABELS "${LAYER};${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# A test that runs a script rather than a GoogleTest executable.
function(firmware_script_test LAYER NAME)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;LABELS;DEPENDS" ${ARGN})
  add_test(NAME ${LAYER}.${NAME} COMMAND ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${LAYER}.${NAME} PROPERTIES LABELS "${LAYER};${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# firmware_fuzz(<name> SOURCES ... [LIBRARIES ...] SUBJECTS ... [SECONDS n])
#
# A libFuzzer target. The code under test is listed among SOURCES so that it is
# built with coverage feedback; SUBJECTS names the source files the target
# exists to reach, whose line coverage `./run fuzz --coverage` reports. Fuzzers
# run in the sanitizer build, where a finding is an out-of-range access, a leak
# or a failed check. The kept corpus (tests/fuzz/corpus/<name>/) and the
# dictionary (tests/fuzz/dict/<name>.dict, where there is one) are the start of
# every run: ctest replays the corpus, then fuzzes for SECONDS (60 by default)
# into a corpus of the build's own, so that a CI run never writes to the tree.
# The coverage build (FIRMWARE_FUZZ_COVERAGE) builds the same executables with
# profile instrumentation and registers no tests.
#
# Every target is listed in the build's fuzz_targets.txt, one line each:
# <name> <executable> <kept corpus> <dictionary or -> <subject>;<subject>...
function(firmware_fuzz NAME)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBRARIES;SUBJECTS" ${ARGN})
  if(NOT FIRMWARE_SANITIZE AND NOT FIRMWARE_FUZZ_COVERAGE)
    return()
  endif()
  if(NOT F_SUBJECTS)
    message(FATAL_ERROR "fuzz target ${NAME} names no SUBJECTS")
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 60)
  endif()
  set(EXE fuzz_${NAME})
  string(REPLACE "." "_" EXE ${EXE})
  add_executable(${EXE} ${F_SOURCES})
  target_compile_options(${EXE} PRIVATE -fsanitize=fuzzer)
  target_link_options(${EXE} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${EXE} PRIVATE firmware_headers ${F_LIBRARIES})
  add_dependencies(fuzz_targets ${EXE})

  set(KEPT ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${NAME})
  if(NOT IS_DIRECTORY ${KEPT})
    message(FATAL_ERROR "fuzz target ${NAME} has no kept corpus ${KEPT}")
  endif()
  set(DICT ${CMAKE_SOURCE_DIR}/tests/fuzz/dict/${NAME}.dict)
  set(DICT_OPTION)
  if(EXISTS ${DICT})
    set(DICT_OPTION -dict=${DICT})
  else()
    set(DICT -)
  endif()
  set(SUBJECT_PATHS)
  foreach(SUBJECT ${F_SUBJECTS})
    list(APPEND SUBJECT_PATHS ${CMAKE_SOURCE_DIR}/${SUBJECT})
  endforeach()
  string(JOIN "," SUBJECT_LIST ${SUBJECT_PATHS})
  file(APPEND ${FIRMWARE_FUZZ_MANIFEST}
       "${NAME} ${CMAKE_CURRENT_BINARY_DIR}/${EXE} ${KEPT} ${DICT} ${SUBJECT_LIST}\n")
  if(NOT FIRMWARE_SANITIZE)
    return()
  endif()

  # Every kept input once: a finding once mended stays mended.
  add_test(NAME fuzz.${NAME}.replay COMMAND ${EXE} -runs=0 -rss_limit_mb=4096 ${KEPT})
  set_tests_properties(fuzz.${NAME}.replay PROPERTIES LABELS "fuzz;replay" TIMEOUT 300)
  set(CORPUS ${CMAKE_CURRENT_BINARY_DIR}/${EXE}.corpus)
  file(MAKE_DIRECTORY ${CORPUS})
  add_test(NAME fuzz.${NAME} COMMAND ${EXE} -max_total_time=${F_SECONDS} -rss_limit_mb=4096
                                     ${DICT_OPTION} ${CORPUS} ${KEPT})
  math(EXPR LIMIT "${F_SECONDS} + 120")
  set_tests_properties(fuzz.${NAME} PROPERTIES LABELS "fuzz" TIMEOUT ${LIMIT})
endfunction()
