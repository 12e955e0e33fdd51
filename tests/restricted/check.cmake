# Builds main.cpp with the compiler CXX, the flags FLAGS (separated by
# spaces, such as "-fno-exceptions -fno-rtti") and warnings as errors, then
# runs it: it must exit with status 0, and, run as `main refuse`, end as a
# refused destination ends it in that build: aborted without a word when
# FLAGS turn exceptions off, with status 3 otherwise.
#   cmake -DCXX=... -DNAME=... -DFLAGS=... -DINCLUDE=... -DWORK_DIR=... -P check.cmake
# An empty or not-found CXX means that no compiler called NAME was found;
# the test prints "skipped:", which CTest counts as a skip.
if(NOT CXX)
  message("skipped: no ${NAME} on this machine")
  return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(program "${WORK_DIR}/main")

include("${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake")
run("${CXX}" -std=c++17 -Wall -Wextra -Wpedantic -Wconversion -Werror ${flags} "-I${INCLUDE}"
    "${CMAKE_CURRENT_LIST_DIR}/main.cpp" -pthread -o "${program}")
run("${program}")

execute_process(COMMAND "${program}" refuse RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
list(FIND flags -fno-exceptions without_exceptions)
if(without_exceptions GREATER -1)
  # CMake names a death by SIGABRT this way.
  if(NOT result STREQUAL "Subprocess aborted" OR NOT out STREQUAL "")
    message(FATAL_ERROR "a refusal without exceptions must abort silently; got (${result}): ${out}")
  endif()
elseif(NOT result EQUAL 3)
  message(FATAL_ERROR "a refusal must throw std::invalid_argument; got (${result}): ${out}")
endif()
