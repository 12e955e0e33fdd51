# Makes lumo-dev_VERSION_all.deb from BUILD_DIR with cpack, checks its control
# fields, unpacks it with dpkg-deb -x into WORK_DIR (never installing it),
# builds tests/consumer against the unpacked /usr through find_package(lumo
# VERSION) and through pkg-config, and runs lintian on it when lintian is
# there, failing on any error it reports.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

include("${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake")

function(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(FATAL_ERROR "${what}: \"${actual}\", expected \"${expected}\"")
  endif()
endfunction()

find_program(CPACK cpack PATHS "${CMAKE_COMMAND}/.." REQUIRED)
find_program(DPKG_DEB dpkg-deb REQUIRED)
run("${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}/out")
set(deb "${WORK_DIR}/out/lumo-dev_${VERSION}_all.deb")
if(NOT EXISTS "${deb}")
  message(FATAL_ERROR "cpack did not make ${deb}")
endif()

foreach(field_and_value "Package|lumo-dev" "Version|${VERSION}" "Architecture|all" "Section|libdevel")
  string(REPLACE "|" ";" pair "${field_and_value}")
  list(GET pair 0 field)
  list(GET pair 1 value)
  execute_process(COMMAND "${DPKG_DEB}" -f "${deb}" "${field}" OUTPUT_VARIABLE actual OUTPUT_STRIP_TRAILING_WHITESPACE)
  expect("${field}" "${actual}" "${value}")
endforeach()
execute_process(COMMAND "${DPKG_DEB}" -f "${deb}" Depends Pre-Depends Recommends
  OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE)
expect("run-time dependencies" "${depends}" "")

set(root "${WORK_DIR}/root")
run("${DPKG_DEB}" -x "${deb}" "${root}")
foreach(file include/lumo/router.hpp include/lumo/ordered_router.hpp include/lumo/version.hpp
    share/cmake/lumo/lumo-config.cmake share/pkgconfig/lumo.pc share/doc/lumo-dev/copyright
    share/doc/lumo-dev/changelog.gz)
  if(NOT EXISTS "${root}/usr/${file}")
    message(FATAL_ERROR "the package lacks /usr/${file}")
  endif()
endforeach()

# A consumer, as a user would build it against the installed package.
set(consumer "${SOURCE_DIR}/tests/consumer")
string(REGEX MATCH "^[0-9]+\\.[0-9]+" major_minor "${VERSION}")
run("${CMAKE_COMMAND}" -S "${consumer}" -B "${WORK_DIR}/build" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_PREFIX_PATH=${root}/usr" "-DLUMO_VERSION_WANTED=${major_minor}")
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")

find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${root}/usr/share/pkgconfig")
execute_process(COMMAND "${PKG_CONFIG}" --modversion lumo OUTPUT_VARIABLE pc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
expect("pkg-config --modversion lumo" "${pc_version}" "${VERSION}")
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs lumo OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
run("${CXX}" -std=c++17 ${cflags} "${consumer}/main.cpp" -o "${WORK_DIR}/pc-consumer")
run("${WORK_DIR}/pc-consumer")

find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND "${LINTIAN}" --fail-on error --info "${deb}" RESULT_VARIABLE result
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message(STATUS "lintian ${deb}:\n${out}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "lintian reports errors")
  endif()
else()
  message(STATUS "lintian not found: the package was not checked against Debian policy")
endif()
