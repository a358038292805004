# The Windows host: the tray, the opener, the executable with its resources, and their tests under
# Wine. Included from host/CMakeLists.txt; paths are relative to host/.
include(tray.cmake)

add_library(dorvex_opener STATIC platform/windows/opener_windows.cpp opener.h)
target_link_libraries(dorvex_opener PUBLIC dorvex_host_headers PRIVATE ole32 shell32)

add_library(dorvex_tray STATIC platform/windows/win32_tray.cpp tray.h)
# The tray draws the executable's icon resource: every program that links it adds ${dorvex_rc}.
target_link_libraries(dorvex_tray PUBLIC dorvex_host_headers dorvex_tray_menu PRIVATE dorvex_opener shell32)

enable_language(RC)
set(DORVEX_ICON_FILE ${PROJECT_SOURCE_DIR}/icons/icon.ico)
set(DORVEX_MANIFEST_FILE ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/dorvex.manifest)
set(dorvex_rc ${CMAKE_BINARY_DIR}/generated/host/dorvex.rc)
configure_file(platform/windows/dorvex.rc.in ${dorvex_rc} @ONLY)
set_source_files_properties(${dorvex_rc} PROPERTIES OBJECT_DEPENDS "${DORVEX_ICON_FILE};${DORVEX_MANIFEST_FILE}")

add_executable(dorvex WIN32 platform/windows/main_windows.cpp ${dorvex_rc})
target_link_options(dorvex PRIVATE -municode)
target_link_libraries(dorvex PRIVATE dorvex_tray dorvex_opener)
set_target_properties(dorvex PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(DORVEX_TESTS)
  # Each case in a process of its own: the tray icon is created once per process.
  add_executable(host_win32_tray_test tests/platform/windows/win32_tray_test.cpp ${dorvex_rc})
  target_link_libraries(host_win32_tray_test PRIVATE dorvex_tray dorvex_opener GTest::gtest)
  gtest_discover_tests(host_win32_tray_test TEST_PREFIX "host." DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK wine_desktop)

  add_executable(host_win32_exe_test tests/platform/windows/exe_test.cpp)
  target_link_libraries(host_win32_exe_test PRIVATE dorvex_host_headers GTest::gtest_main version)
  target_compile_definitions(host_win32_exe_test PRIVATE DORVEX_EXE_NAME="dorvex.exe"
    DORVEX_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} DORVEX_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    DORVEX_VERSION_PATCH=${PROJECT_VERSION_PATCH})
  add_dependencies(host_win32_exe_test dorvex)
  gtest_discover_tests(host_win32_exe_test TEST_PREFIX "host." DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK wine_desktop)
endif()
