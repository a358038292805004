# The Windows installer: a per-user NSIS installer made with Debian's makensis from dorvex.exe
# (scripts/package windows). Included from the top-level CMakeLists.txt after the targets exist.
find_program(DORVEX_MAKENSIS makensis REQUIRED)
set(DORVEX_INSTALLER ${CMAKE_BINARY_DIR}/dorvex-setup-${PROJECT_VERSION}.exe)
set(dorvex_nsi ${CMAKE_CURRENT_LIST_DIR}/dorvex.nsi)
add_custom_command(
  OUTPUT ${DORVEX_INSTALLER}
  COMMAND ${DORVEX_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION}
          -DEXE=$<TARGET_FILE:dorvex> -DICON=${PROJECT_SOURCE_DIR}/icons/icon.ico
          -DWEBSITE=${DORVEX_WEBSITE_ORIGIN} -DOUTFILE=${DORVEX_INSTALLER} ${dorvex_nsi}
  DEPENDS dorvex ${dorvex_nsi} ${PROJECT_SOURCE_DIR}/icons/icon.ico
  COMMENT "Making the installer dorvex-setup-${PROJECT_VERSION}.exe")
add_custom_target(installer ALL DEPENDS ${DORVEX_INSTALLER})

if(DORVEX_TESTS)
  # The installer under Wine: installs and uninstalls in the test prefix, starts the installed
  # client with and without the stand-in runtime.
  add_executable(installer_test ${CMAKE_CURRENT_LIST_DIR}/installer_test.cpp)
  target_link_libraries(installer_test PRIVATE dorvex_tray GTest::gtest_main ole32 shell32 uuid)
  target_compile_definitions(installer_test PRIVATE
    DORVEX_INSTALLER_NAME="dorvex-setup-${PROJECT_VERSION}.exe" DORVEX_VERSION="${PROJECT_VERSION}")
  add_dependencies(installer_test installer fake_embedded_browser)
  gtest_discover_tests(installer_test TEST_PREFIX "packaging." DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                       PROPERTIES TIMEOUT 300 RESOURCE_LOCK wine_desktop)
endif()
