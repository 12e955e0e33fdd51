# Run by CPack after staging the files of the Debian package: replaces the
# installed licence and changelog with the copyright file and Debian
# changelog that Debian expects in usr/share/doc/lumo-dev.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docs "${root}/share/doc/${CPACK_DEBIAN_PACKAGE_NAME}")
file(REMOVE_RECURSE "${root}/${CPACK_LUMO_DOC_DIR}")
file(MAKE_DIRECTORY "${docs}")

file(READ "${CPACK_LUMO_SOURCE_DIR}/LICENSE" licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" match "${licence}")
set(holders "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n$" "" licence "${licence}")
string(REGEX REPLACE "\n" "\n " licence "${licence}")
file(WRITE "${docs}/copyright" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: lumo
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}

Files: *
Copyright: ${holders}
License: Expat
 ${licence}
")

# A native package's changelog, in Debian's format, compressed as Debian
# requires (gzip -9n: best compression, no name or time stamp).
string(TIMESTAMP date "%a, %d %b %Y 00:00:00 +0000" UTC)
file(WRITE "${docs}/changelog" "lumo (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}; see CHANGELOG.md in the source for what
    it brings.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
find_program(gzip_program gzip REQUIRED)
execute_process(COMMAND "${gzip_program}" -9nf "${docs}/changelog" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${docs}/changelog")
endif()
