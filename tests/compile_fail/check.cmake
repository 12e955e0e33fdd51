# Compiles SOURCE with LUMO_CASE_<CASE> defined and passes when the compiler
# rejects it with exactly one error whose text contains EXPECT.
#   cmake -DCXX=... -DINCLUDE=... -DSOURCE=... -DCASE=... -DEXPECT=... -P check.cmake
execute_process(
  COMMAND "${CXX}" -std=c++17 -fsyntax-only "-DLUMO_CASE_${CASE}" "-I${INCLUDE}" "${SOURCE}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled, but it must not")
endif()
string(FIND "${out}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the diagnostic lacks \"${EXPECT}\":\n${out}")
endif()
string(REGEX MATCHALL "error:" errors "${out}")
list(LENGTH errors count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one error, got ${count}:\n${out}")
endif()
