# The Debian package, made from a build tree with `cpack -G DEB`: everything
# the install rules (cmake/Install.cmake) put under /usr, one package named
# vantrel. Its dependencies are those dpkg-shlibdeps finds for the binaries
# (libcurl4, libc6, ...); it declares the shared libraries it
# holds (a shlibs file and the ldconfig trigger). Its documents are the
# copyright file and a changelog in Debian's format (changelog.gz), the one a
# native package needs.
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VENDOR "Vantrel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "segmented HTTP/HTTPS downloads with resume: library and vantrel-get")
set(CPACK_PACKAGE_DESCRIPTION
"Vantrel downloads one file over HTTP or HTTPS through libcurl, over many
connections at once, and continues an interrupted download where it stopped.
This package holds the shared library libvantrel with its C header, the
thread module libpalisk, the CMake package and pkg-config file for
building against them, and the command-line program vantrel-get.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
if(WIN32)
  # The Windows build: `cpack -G ZIP` makes vantrel-VERSION-win32.zip, the
  # install tree (bin/ with the DLLs and vantrel-get.exe, include/, lib/)
  # under one top directory of that name.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_PACKAGE_FILE_NAME vantrel-${PROJECT_VERSION}-win32)
endif()
set(CPACK_STRIP_FILES ON)

set(VANTREL_PACKAGE_MAINTAINER "Vantrel developers <maintainers@vantrel.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/triggers)

# The date honours SOURCE_DATE_EPOCH, like the man page's.
string(TIMESTAMP VANTREL_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(packaging/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_CURRENT_BINARY_DIR}/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog
  VERBATIM)
add_custom_target(vantrel-changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `cpack --config CPackSourceConfig.cmake`: the sources without build trees.
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "__pycache__")

include(CPack)
