# What `cmake --install` puts where, and the packages `cpack` makes of it:
# a Debian package of the native programs, a .zip of the Windows programs.
include(GNUInstallDirs)

set(QUILLMAR_MAINTAINER "quillmar developers <quillmar@example.org>"
  CACHE STRING "The Maintainer field of the Debian package")
# A build folder configured before keeps the old default, an address lintian refuses.
if(QUILLMAR_MAINTAINER STREQUAL "quillmar developers <quillmar@invalid>")
  set_property(CACHE QUILLMAR_MAINTAINER PROPERTY VALUE "quillmar developers <quillmar@example.org>")
endif()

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
  # A portable folder: the two programs, a README.txt and the license side by side.
  install(TARGETS quillmar quillmar-check RUNTIME DESTINATION .)
  install(FILES package/README.txt DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_PACKAGE_FILE_NAME quillmar-${PROJECT_VERSION}-win32)
  else()
    set(CPACK_PACKAGE_FILE_NAME quillmar-${PROJECT_VERSION}-win64)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS quillmar quillmar-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # As Debian installs them: man pages and the changelog compressed (gzip -9n,
  # no name or time inside), the copyright file beside the changelog.
  set(doc ${CMAKE_BINARY_DIR}/doc)
  configure_file(package/copyright ${doc}/copyright @ONLY)
  configure_file(package/changelog ${doc}/changelog @ONLY)
  set(compressed)
  foreach(source man/quillmar.1 man/quillmar-check.1 ${doc}/changelog)
    get_filename_component(name ${source} NAME)
    get_filename_component(source ${source} ABSOLUTE)
    add_custom_command(OUTPUT ${doc}/${name}.gz
      COMMAND sh -c "gzip -9n -c '${source}' > '${doc}/${name}.gz'"
      DEPENDS ${source} VERBATIM)
    list(APPEND compressed ${doc}/${name}.gz)
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed})
  # The compiler's name and version in the start-up files' .comment: no part of the program.
  foreach(program quillmar quillmar-check)
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${program}> VERBATIM)
  endforeach()
  install(FILES ${doc}/quillmar.1.gz ${doc}/quillmar-check.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${doc}/copyright ${doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # Depends comes from the libraries the programs link (libssl3 for libcrypto).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
