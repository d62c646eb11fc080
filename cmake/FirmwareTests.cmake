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

# firmware_fuzz(<name> SOURCES ... [LIBRARIES ...] [SECONDS n])
#
# A libFuzzer target. The code under test is listed among SOURCES so that it is
# built with coverage feedback. Fuzzers run in the sanitizer build only, where a
# finding is an out-of-range access, a leak or a failed check; ctest runs each
# for SECONDS (60 by default), bench/ runs them long.
function(firmware_fuzz NAME)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT FIRMWARE_SANITIZE)
    return()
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
  set(CORPUS ${CMAKE_CURRENT_BINARY_DIR}/${EXE}.corpus)
  file(MAKE_DIRECTORY ${CORPUS})
  add_test(NAME fuzz.${NAME} COMMAND ${EXE} -max_total_time=${F_SECONDS} -rss_limit_mb=4096 ${CORPUS})
  math(EXPR LIMIT "${F_SECONDS} + 120")
  set_tests_properties(fuzz.${NAME} PROPERTIES LABELS "fuzz" TIMEOUT ${LIMIT})
endfunction()
