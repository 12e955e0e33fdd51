# Install rules: headers, a CMake package (lumo::lumo), a relocatable
# pkg-config file, the licence and the changelog. lumo is header-only, so everything goes under
# architecture-independent directories.
include(CMakePackageConfigHelpers)

set(LUMO_CMAKE_DIR "${CMAKE_INSTALL_DATADIR}/cmake/lumo"
  CACHE STRING "Where to install lumo's CMake package files, relative to the prefix")
set(LUMO_PKGCONFIG_DIR "${CMAKE_INSTALL_DATADIR}/pkgconfig"
  CACHE STRING "Where to install lumo.pc, relative to the prefix")
set(LUMO_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/lumo"
  CACHE STRING "Where to install lumo's licence and changelog, relative to the prefix")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/lumo"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
  DESTINATION "${LUMO_DOC_DIR}")

install(TARGETS lumo EXPORT lumo-targets)
install(EXPORT lumo-targets
  NAMESPACE lumo::
  FILE lumo-targets.cmake
  DESTINATION "${LUMO_CMAKE_DIR}")

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/lumo-config.cmake.in"
  "${PROJECT_BINARY_DIR}/lumo-config.cmake"
  INSTALL_DESTINATION "${LUMO_CMAKE_DIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/lumo-config-version.cmake"
  COMPATIBILITY SameMajorVersion
  ARCH_INDEPENDENT)
install(FILES
  "${PROJECT_BINARY_DIR}/lumo-config.cmake"
  "${PROJECT_BINARY_DIR}/lumo-config-version.cmake"
  DESTINATION "${LUMO_CMAKE_DIR}")

# The .pc file finds the prefix from its own location, so the installed tree
# can be moved.
file(RELATIVE_PATH LUMO_PC_TO_PREFIX
  "/prefix/${LUMO_PKGCONFIG_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" LUMO_PC_TO_PREFIX "${LUMO_PC_TO_PREFIX}")
# The block cache's dladdr() lives in libdl where the C library lacks it.
set(LUMO_PC_DL_LIBS "")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND LUMO_PC_DL_LIBS " -l${lib}")
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/cmake/lumo.pc.in"
  "${PROJECT_BINARY_DIR}/lumo.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/lumo.pc"
  DESTINATION "${LUMO_PKGCONFIG_DIR}")
