# Passes when the generated package files carry VERSION: lumo.pc's Version
# field and the version that lumo-config-version.cmake answers find_package
# with.
#   cmake -DVERSION=... -DPC=.../lumo.pc -DCONFIG_VERSION=.../lumo-config-version.cmake -P check.cmake
file(STRINGS "${PC}" pc_line REGEX "^Version: ")
string(REPLACE "Version: " "" pc_version "${pc_line}")
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "lumo.pc says ${pc_version}, the project ${VERSION}")
endif()
set(PACKAGE_FIND_VERSION "${VERSION}")
include("${CONFIG_VERSION}")
if(NOT PACKAGE_VERSION STREQUAL VERSION OR NOT PACKAGE_VERSION_EXACT)
  message(FATAL_ERROR "lumo-config-version.cmake says ${PACKAGE_VERSION}, the project ${VERSION}")
endif()
