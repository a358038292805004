# The Windows host: the tray, the opener, the executable with its resources, and their tests under
# Wine. Included from host/CMakeLists.txt; paths are relative to host/.
include(tray.cmake)

add_library(dorvex_opener STATIC platform/windows/opener_windows.cpp opener.h)
target_link_libraries(dorvex_opener PUBLIC dorvex_base PRIVATE ole32 shell32)

add_library(dorvex_tray STATIC platform/windows/win32_tray.cpp tray.h)
target_link_libraries(dorvex_tray PUBLIC dorvex_base dorvex_tray_menu PRIVATE dorvex_opener dorvex_icons shell32)

enable_language(RC)
set(DORVEX_ICON_FILE ${PROJECT_SOURCE_DIR}/icons/icon.ico)
set(DORVEX_MANIFEST_FILE ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/dorvex.manifest)
set(dorvex_rc ${CMAKE_BINARY_DIR}/generated/host/dorvex.rc)
configure_file(platform/windows/dorvex.rc.in ${dorvex_rc} @ONLY)
set_source_files_properties(${dorvex_rc} PROPERTIES OBJECT_DEPENDS "${DORVEX_ICON_FILE};${DORVEX_MANIFEST_FILE}")

# Our own declarations of the WebView2 interfaces, the run-time loading of its loader, and the
# host that puts the pages into windows.
add_library(dorvex_webview2 STATIC platform/windows/webview2_loader.cpp
                                   platform/windows/webview2_host.cpp)
target_link_libraries(dorvex_webview2 PUBLIC dorvex_base ole32 PRIVATE shlwapi)

add_executable(dorvex WIN32 platform/windows/main_windows.cpp ${dorvex_rc})
target_link_options(dorvex PRIVATE -municode)
target_link_libraries(dorvex PRIVATE dorvex_webview2 dorvex_tray dorvex_opener dorvex_icons ole32 shell32 uuid)
set_target_properties(dorvex PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(DORVEX_TESTS)
  # Each case in a process of its own: the tray icon is created once per process.
  add_executable(host_win32_tray_test tests/platform/windows/win32_tray_test.cpp)
  target_link_libraries(host_win32_tray_test PRIVATE dorvex_tray dorvex_opener dorvex_icons GTest::gtest)
  gtest_discover_tests(host_win32_tray_test TEST_PREFIX "host." DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK wine_desktop)

  add_executable(host_win32_exe_test tests/platform/windows/exe_test.cpp)
  target_link_libraries(host_win32_exe_test PRIVATE dorvex_base GTest::gtest_main version)
  target_compile_definitions(host_win32_exe_test PRIVATE DORVEX_EXE_NAME="dorvex.exe")
  add_dependencies(host_win32_exe_test dorvex fake_webview2_loader)
  gtest_discover_tests(host_win32_exe_test TEST_PREFIX "host." DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK wine_desktop)
endif()

if(DORVEX_TESTS)
  # A stand-in for WebView2Loader.dll and the runtime, in a folder of its own: a test copies it
  # beside the program it starts when it wants a runtime.
  add_library(fake_webview2_loader SHARED tests/platform/windows/fake_webview2/fake_webview2_loader.c)
  set_target_properties(fake_webview2_loader PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake_webview2)
  target_link_libraries(fake_webview2_loader PRIVATE ole32)

  add_executable(host_webview2_host_test tests/platform/windows/webview2_host_test.cpp)
  target_link_libraries(host_webview2_host_test PRIVATE dorvex_webview2 GTest::gtest_main)
  add_dependencies(host_webview2_host_test fake_webview2_loader)
  gtest_discover_tests(host_webview2_host_test TEST_PREFIX "host." DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK wine_desktop)

  # Declarations only: no window, no desktop.
  add_executable(host_webview2_abi_test tests/platform/windows/webview2_abi_test.cpp)
  target_link_libraries(host_webview2_abi_test PRIVATE dorvex_base GTest::gtest_main ole32)
  gtest_discover_tests(host_webview2_abi_test TEST_PREFIX "host." DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 60)
endif()
