# What `cmake --install` puts where, and the packages `cpack` makes of it:
# a Debian package of the native programs, a .zip of the Windows programs.
include(GNUInstallDirs)

set(QUILLMAR_MAINTAINER "quillmar developers <quillmar@invalid>"
  CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME quillmar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "checksum files (SFV, MD5, SHA-1, SHA-256, SHA-512) for a folder tree")
# Lines of the long description under 80 columns, as Debian wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "quillmar writes, in every folder of a tree, one digest file per chosen"
  "algorithm, named after the folder, with one line per file; quillmar-check"
  "verifies a tree against them. Each file is read once and hashed by all"
  "algorithms at once; folder times are left as they were.")
set(CPACK_PACKAGE_CONTACT "${QUILLMAR_MAINTAINER}")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # A portable folder: the two programs and a README.txt side by side.
  install(TARGETS quillmar quillmar-check RUNTIME DESTINATION .)
  install(FILES package/README.txt DESTINATION .)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_PACKAGE_FILE_NAME quillmar-${PROJECT_VERSION}-win32)
  else()
    set(CPACK_PACKAGE_FILE_NAME quillmar-${PROJECT_VERSION}-win64)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS quillmar quillmar-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES man/quillmar.1 man/quillmar-check.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # Depends comes from the libraries the programs link (libssl3 for libcrypto).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
