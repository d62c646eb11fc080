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
