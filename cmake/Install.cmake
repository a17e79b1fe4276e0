# Install rules, for `cmake --install BUILD --prefix P` and for the Debian
# package (cmake/Package.cmake), which installs the same rules under /usr:
#
#   LIBDIR   libvantrel.so*, libpalisk.so*  (versioned, SONAME .so.<major>)
#            cmake/Vantrel/  VantrelConfig.cmake, its version file, targets
#            pkgconfig/vantrel.pc
#   INCLUDEDIR  vantrel/vantrel.h, palisk/palisk.h
#   BINDIR   vantrel-get;  MANDIR/man1  vantrel-get.1.gz;  DOCDIR  copyright
#   (Windows: BINDIR vantrel.dll, palisk.dll, libcurl.dll, vantrel-get.exe;
#   LIBDIR the import libraries vantrel.lib, palisk.lib)
#
# bench/, tests/ and scripts/ have no install rules. No installed file names
# the build or source tree: the CMake package finds its prefix from its own
# location and vantrel.pc is written with the prefix given at install time.
include(CMakePackageConfigHelpers)

set(VANTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vantrel)

install(TARGETS vantrel palisk EXPORT VantrelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/vantrel/vantrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantrel)
install(FILES palisk/include/palisk/palisk.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/palisk)
if(TARGET vantrel-get)
  install(TARGETS vantrel-get RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(WIN32)
  # The DLLs need libcurl.dll beside them, and nothing else but the system's.
  install(IMPORTED_RUNTIME_ARTIFACTS CURL::libcurl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(VANTREL_MAN_PAGE)
  install(FILES ${VANTREL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The CMake package: find_package(Vantrel CONFIG) gives Vantrel::vantrel and
# Vantrel::palisk. The SONAME carries the major version, so any version of
# the same major is accepted.
install(EXPORT VantrelTargets NAMESPACE Vantrel:: DESTINATION ${VANTREL_CMAKE_DIR})
configure_package_config_file(cmake/VantrelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VantrelConfig.cmake
  INSTALL_DESTINATION ${VANTREL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VantrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/VantrelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/VantrelConfigVersion.cmake
  DESTINATION ${VANTREL_CMAKE_DIR})

# vantrel.pc: libdir and includedir are fixed here, relative to ${prefix};
# the prefix itself is the one the install runs with (--prefix, or /usr for
# the package), filled in by the install step, which writes the file straight
# into its place (nothing is written into the build tree at install time).
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VANTREL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VANTREL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(VANTREL_PC_PREFIX "@VANTREL_PC_PREFIX@")  # kept for the install step
configure_file(cmake/vantrel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vantrel.pc.in @ONLY)
string(CONFIGURE [[
set(VANTREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(vantrel_pc "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@/pkgconfig/vantrel.pc")
message(STATUS "Installing: $ENV{DESTDIR}${vantrel_pc}")
configure_file("@CMAKE_CURRENT_BINARY_DIR@/vantrel.pc.in" "$ENV{DESTDIR}${vantrel_pc}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vantrel_pc}")
]] vantrel_install_pc @ONLY)
install(CODE "${vantrel_install_pc}")

# RPATH of the installed ELF files: vantrel-get's $ORIGIN/<bindir to libdir>
# and libvantrel's $ORIGIN (for libpalisk) serve a prefix of one's own, which
# can be moved as a whole. In a directory that the loader searches by default
# (/usr/lib/<multiarch>, where the Debian package puts them) they are
# removed, as Debian wants binaries there without one.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(vantrel_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES})
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(APPEND vantrel_system_libdirs
      /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  set(vantrel_rpath_files
    "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:vantrel>")
  if(TARGET vantrel-get)
    list(APPEND vantrel_rpath_files "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:vantrel-get>")
  endif()
  string(CONFIGURE [[
set(vantrel_libdir "@CMAKE_INSTALL_LIBDIR@")
if(NOT IS_ABSOLUTE "${vantrel_libdir}")
  set(vantrel_libdir "${CMAKE_INSTALL_PREFIX}/${vantrel_libdir}")
endif()
get_filename_component(vantrel_libdir "${vantrel_libdir}" ABSOLUTE)
set(vantrel_system_libdirs "@vantrel_system_libdirs@")
list(FIND vantrel_system_libdirs "${vantrel_libdir}" vantrel_system)
if(vantrel_system GREATER -1)
  foreach(f @vantrel_rpath_files@)
    if(NOT IS_ABSOLUTE "${f}")
      set(f "${CMAKE_INSTALL_PREFIX}/${f}")
    endif()
    message(STATUS "No RPATH (system library directory): ${f}")
    file(RPATH_REMOVE FILE "$ENV{DESTDIR}${f}")
  endforeach()
endif()
]] vantrel_install_rpath @ONLY)
  install(CODE "${vantrel_install_rpath}")
endif()
