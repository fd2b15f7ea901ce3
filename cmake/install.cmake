# Installing Quillmate as a desktop program: the two programs, the desktop entry, the icon at the
# icon theme's sizes, the manual page of quillmate-cli (all made at build time) and the Debian
# package; macos.cmake makes the window a bundle on macOS before the install rules read it.
# Included by the top CMakeLists.txt after its targets.
#
# Index of this file:
# [SECTION] Icons drawn at build time
# [SECTION] The manual page, made from quillmate-cli --help
# [SECTION] Install rules
# [SECTION] The Debian package (CPack)
# [SECTION] The test that installs the package
include(GNUInstallDirs)

# Reverse-DNS name of the program: the desktop file's ID, the icon's name and the bundle identifier.
set(QUILL_APP_ID app.quillmate.Quillmate)
set(QUILL_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)

# [SECTION] Icons drawn at build time
set(QUILL_HICOLOR_SIZES 16 22 24 32 48 64 128 256 512)
set(QUILL_ICON_DIR ${CMAKE_BINARY_DIR}/icons/hicolor)
set(_icon_files "")
set(_icon_commands "")
foreach(pixels ${QUILL_HICOLOR_SIZES})
  set(_folder ${QUILL_ICON_DIR}/${pixels}x${pixels}/apps)
  list(APPEND _icon_files ${_folder}/${QUILL_APP_ID}.png)
  list(APPEND _icon_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${_folder}
    COMMAND make_icon --png ${pixels} ${_folder}/${QUILL_APP_ID}.png)
endforeach()
add_custom_command(OUTPUT ${_icon_files} ${_icon_commands} DEPENDS make_icon
  COMMENT "Drawing the desktop icons")
set(QUILL_DESKTOP_OUTPUTS ${_icon_files})

# [SECTION] The manual page, made from quillmate-cli --help
find_program(QUILL_HELP2MAN help2man)
find_program(QUILL_GZIP gzip)
set(QUILL_MAN_PAGE ${CMAKE_BINARY_DIR}/man/quillmate-cli.1)
if(QUILL_HELP2MAN)
  # Debian installs manual pages compressed; Homebrew leaves them plain.
  set(_gzip_arg "")
  if(QUILL_GZIP AND NOT APPLE)
    set(_gzip_arg -DGZIP=${QUILL_GZIP})
    set(QUILL_MAN_FILE ${QUILL_MAN_PAGE}.gz)
  else()
    set(QUILL_MAN_FILE ${QUILL_MAN_PAGE})
  endif()
  add_custom_command(OUTPUT ${QUILL_MAN_PAGE} ${QUILL_MAN_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:quillmate-cli> -DHELP2MAN=${QUILL_HELP2MAN}
      -DEXTRA=${QUILL_PACKAGING_DIR}/linux/quillmate-cli.h2m -DOUTPUT=${QUILL_MAN_PAGE} ${_gzip_arg}
      -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS quillmate-cli ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake ${QUILL_PACKAGING_DIR}/linux/quillmate-cli.h2m
    COMMENT "Writing the manual page of quillmate-cli from its --help")
  list(APPEND QUILL_DESKTOP_OUTPUTS ${QUILL_MAN_FILE})
else()
  message(STATUS "help2man not found: no manual page (scripts/setup.sh installs it)")
endif()
add_custom_target(quill_desktop_files ALL DEPENDS ${QUILL_DESKTOP_OUTPUTS})

# [SECTION] Install rules
install(TARGETS quillmate-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quillmate)
  install(TARGETS quillmate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} BUNDLE DESTINATION .)
endif()
if(QUILL_HELP2MAN)
  install(FILES ${QUILL_MAN_FILE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(NOT APPLE)
  install(FILES ${QUILL_PACKAGING_DIR}/linux/${QUILL_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(pixels ${QUILL_HICOLOR_SIZES})
    install(FILES ${QUILL_ICON_DIR}/${pixels}x${pixels}/apps/${QUILL_APP_ID}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${pixels}x${pixels}/apps)
  endforeach()
endif()

# [SECTION] The Debian package (CPack)
set(CPACK_PACKAGE_NAME quillmate)
set(CPACK_PACKAGE_VENDOR Quillmate)
set(CPACK_PACKAGE_HOMEPAGE_URL https://quillmate.app)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "finds and removes duplicate records in sound library databases")
set(CPACK_PACKAGE_DESCRIPTION
  "Quillmate cleans up the SQLite library databases of a sound-effects librarian: it finds duplicate "
  "records, keeps the best record of each group by ordered preservation rules, writes thinned and "
  "duplicates copies of the library, and rewrites text across metadata columns. The package holds "
  "the desktop program (quillmate) and the command line (quillmate-cli).")
set(QUILL_PACKAGE_CONTACT "Quillmate <support@quillmate.app>" CACHE STRING "Maintainer of the packages")
set(CPACK_PACKAGE_CONTACT ${QUILL_PACKAGE_CONTACT})
set(CPACK_STRIP_FILES ON)
if(APPLE)
  set(CPACK_GENERATOR DragNDrop)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Run as child processes, so dpkg-shlibdeps cannot see them: the file dialog and the decoder
  # of audio types without a built-in one.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "zenity | kdialog")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, fonts-dejavu-core")
endif()
include(CPack)

# [SECTION] The test that installs the package
if(BUILD_TESTING AND NOT APPLE AND TARGET gen_library)
  add_test(NAME install.package COMMAND bash ${QUILL_PACKAGING_DIR}/install_test.sh
    ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${PROJECT_VERSION} $<TARGET_FILE:gen_library>)
  set_tests_properties(install.package PROPERTIES TIMEOUT 300)
endif()
