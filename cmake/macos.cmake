# macOS: Quillmate.app (bundle, Info.plist, the icon as .icns drawn at build time). Elsewhere: a
# syntax check of the Cocoa sources against GNUstep's headers, the part of them that can be
# checked without a Mac. Included by install.cmake, before its install rules.
if(APPLE)
  if(TARGET quillmate)
    set(QUILL_ICNS ${CMAKE_BINARY_DIR}/Quillmate.icns)
    add_custom_command(OUTPUT ${QUILL_ICNS} COMMAND make_icon --icns ${QUILL_ICNS} DEPENDS make_icon
      COMMENT "Drawing the bundle icon")
    target_sources(quillmate PRIVATE ${QUILL_ICNS})
    set_source_files_properties(${QUILL_ICNS} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    set_target_properties(quillmate PROPERTIES
      MACOSX_BUNDLE TRUE
      OUTPUT_NAME Quillmate
      MACOSX_BUNDLE_INFO_PLIST ${QUILL_PACKAGING_DIR}/macos/Info.plist.in
      MACOSX_BUNDLE_BUNDLE_NAME Quillmate
      MACOSX_BUNDLE_EXECUTABLE_NAME Quillmate
      MACOSX_BUNDLE_GUI_IDENTIFIER ${QUILL_APP_ID}
      MACOSX_BUNDLE_ICON_FILE Quillmate.icns
      MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
      MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
      MACOSX_BUNDLE_COPYRIGHT "Quillmate")
  endif()
elseif(BUILD_TESTING)
  # Skipped (77) where GNUstep's headers are missing; scripts/setup.sh installs them on Debian.
  add_test(NAME macos.syntax COMMAND bash ${QUILL_PACKAGING_DIR}/macos/syntax_check.sh
    ${CMAKE_SOURCE_DIR}/src ${CMAKE_CXX_STANDARD})
  set_tests_properties(macos.syntax PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
