# The Debian package: `cpack -G DEB` in a build tree makes
# lumo-dev_<version>_all.deb, which installs the headers, the CMake package
# and lumo.pc under /usr. Only for a top-level build, so that a project that
# adds lumo keeps its own CPack settings.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_PACKAGE_NAME lumo)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the lumo authors")
set(CPACK_PACKAGE_CONTACT "the lumo authors <lumo-authors@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "header-only C++ library routing elements to prioritised destinations")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_PACKAGE_NAME lumo-dev)
set(CPACK_DEBIAN_FILE_NAME "lumo-dev_${PROJECT_VERSION}_all.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The synopsis comes from the summary above, the extended description from
# this text.
set(CPACK_PACKAGE_DESCRIPTION "lumo routes the elements of a sequence to destinations with priorities. Each
element is offered to the destinations most urgent first; any destination may
stop it, and an optional default receives what nobody stopped. Destinations
are lambdas, functions or classes derived from lumo::destination, and can be
added and removed at any time, even from inside a destination.
.
This package holds the headers, the CMake package (find_package(lumo)) and
the pkg-config file. lumo needs nothing beyond the C++17 standard library.")

# Debian keeps the licence as usr/share/doc/<package>/copyright and wants the
# changelog of a native package as changelog.gz beside it; this script puts
# them there once the files are staged.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/debian/docs.cmake")
set(CPACK_LUMO_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_LUMO_DOC_DIR "${LUMO_DOC_DIR}")

include(CPack)
