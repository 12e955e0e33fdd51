# Runs PROGRAM with no arguments and empty standard input, and passes when it
# exits with status 0 and its standard output equals EXPECTED byte for byte.
execute_process(
  COMMAND "${PROGRAM}"
  INPUT_FILE /dev/null
  RESULT_VARIABLE status
  OUTPUT_VARIABLE actual)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "exit status ${status}, expected 0")
endif()
file(READ "${EXPECTED}" expected)
if(NOT actual STREQUAL expected)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/priority2_fallthrough.actual" "${actual}")
  message(FATAL_ERROR "output differs from ${EXPECTED}; the actual output is in "
    "${CMAKE_CURRENT_BINARY_DIR}/priority2_fallthrough.actual")
endif()
