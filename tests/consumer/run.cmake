# Builds and runs tests/consumer against lumo in one of two ways:
#   MODE=package: install lumo from BUILD_DIR into a fresh prefix, then use
#                 find_package(lumo), and compile once more with the flags
#                 that pkg-config reads from the installed lumo.pc;
#   MODE=subdir:  add lumo's SOURCE_DIR with add_subdirectory;
#   MODE=fetchcontent: pull lumo's SOURCE_DIR with FetchContent.
# WORK_DIR is wiped first.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(consumer "${SOURCE_DIR}/tests/consumer")

include("${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake")

set(generator_args -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}")
if(MODE STREQUAL "package")
  set(prefix "${WORK_DIR}/prefix")
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
  # Move the installed tree: both the CMake package and the .pc file must
  # find their headers from where they are now.
  file(RENAME "${prefix}" "${WORK_DIR}/moved")
  set(prefix "${WORK_DIR}/moved")
  run("${CMAKE_COMMAND}" -S "${consumer}" -B "${WORK_DIR}/build" ${generator_args}
      "-DCMAKE_PREFIX_PATH=${prefix}")
  run("${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
  run("${WORK_DIR}/build/consumer")

  find_program(PKG_CONFIG pkg-config REQUIRED)
  set(ENV{PKG_CONFIG_PATH} "${prefix}/share/pkgconfig")
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs lumo
    OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know lumo")
  endif()
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  run("${CXX}" -std=c++17 ${cflags} "${consumer}/main.cpp" -o "${WORK_DIR}/pc-consumer")
  run("${WORK_DIR}/pc-consumer")
elseif(MODE STREQUAL "subdir" OR MODE STREQUAL "fetchcontent")
  run("${CMAKE_COMMAND}" -S "${consumer}" -B "${WORK_DIR}/build" ${generator_args}
      "-DLUMO_SOURCE_DIR=${SOURCE_DIR}" "-DLUMO_VIA=${MODE}")
  run("${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
  run("${WORK_DIR}/build/consumer")
else()
  message(FATAL_ERROR "MODE must be package, subdir or fetchcontent")
endif()
