# The Windows host: the tray, the opener, the executable with its resources, and their tests under
# Wine. Included from host/CMakeLists.txt; paths are relative to host/.
include(tray.cmake)

# The pages, stored as they are: there is no Brotli decoder for the target. The tool that embeds
# them runs during the build, so it is built for the build machine, not the target.
find_program(DORVEX_BUILD_CXX NAMES c++ g++ REQUIRED)
set(embed_pages_tool ${CMAKE_BINARY_DIR}/tools/embed_pages)
add_custom_command(
  OUTPUT ${embed_pages_tool}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
  COMMAND ${DORVEX_BUILD_CXX} -std=c++20 -O2 -o ${embed_pages_tool}
          ${PROJECT_SOURCE_DIR}/tools/embed_pages.cpp -lbrotlienc
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/embed_pages.cpp
  COMMENT "Building the page embedder for the build machine")
set(embedded_pages_cpp ${CMAKE_BINARY_DIR}/generated/host/embedded_pages.cpp)
add_custom_command(
  OUTPUT ${embedded_pages_cpp}
  COMMAND ${embed_pages_tool} --stored ${embedded_pages_cpp}
          /login.html=${DORVEX_PAGES_DIR}/login.html /bubble.html=${DORVEX_PAGES_DIR}/bubble.html
          /history.html=${DORVEX_PAGES_DIR}/history.html
          /settings.html=${DORVEX_PAGES_DIR}/settings.html
  DEPENDS ${embed_pages_tool} ${DORVEX_PAGES_DIR}/login.html ${DORVEX_PAGES_DIR}/bubble.html
          ${DORVEX_PAGES_DIR}/history.html ${DORVEX_PAGES_DIR}/settings.html
  COMMENT "Embedding the pages")

include(core.cmake)

add_library(dorvex_opener STATIC platform/windows/opener_windows.cpp opener.h)
target_link_libraries(dorvex_opener PUBLIC dorvex_host_headers PRIVATE ole32 shell32)

add_library(dorvex_tray STATIC platform/windows/win32_tray.cpp platform/windows/win32_autostart.cpp tray.h)
# The tray draws the executable's icon resource: every program that links it adds ${dorvex_rc}.
target_link_libraries(dorvex_tray PUBLIC dorvex_host_headers dorvex_tray_menu PRIVATE shell32)

enable_language(RC)
set(DORVEX_ICON_FILE ${PROJECT_SOURCE_DIR}/icons/icon.ico)
set(DORVEX_MANIFEST_FILE ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/dorvex.manifest)
set(dorvex_rc ${CMAKE_BINARY_DIR}/generated/host/dorvex.rc)
configure_file(platform/windows/dorvex.rc.in ${dorvex_rc} @ONLY)
set_source_files_properties(${dorvex_rc} PROPERTIES OBJECT_DEPENDS "${DORVEX_ICON_FILE};${DORVEX_MANIFEST_FILE}")

# Our own declarations of the WebView2 interfaces, finding the runtime (its loader or its own DLL)
# at run time, and the host that puts the pages into windows and carries their bridge.
add_library(dorvex_webview2 STATIC platform/windows/webview2_loader.cpp
                                   platform/windows/webview2_host.cpp
                                   platform/windows/webview2_transport.cpp
                                   platform/windows/uia_announcer.cpp)
target_link_libraries(dorvex_webview2 PUBLIC dorvex_host_core ole32 PRIVATE shlwapi oleaut32)

add_executable(dorvex WIN32 platform/windows/main_windows.cpp platform/windows/instance_window.cpp
                            ${dorvex_rc})
target_link_options(dorvex PRIVATE -municode)
target_link_libraries(dorvex PRIVATE dorvex_webview2 dorvex_commands dorvex_hotkey dorvex_inject dorvex_store dorvex_tray dorvex_opener ole32 shell32 uuid)
set_target_properties(dorvex PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(DORVEX_TESTS)
  add_executable(host_win32_tray_test tests/platform/windows/win32_tray_test.cpp ${dorvex_rc})
  target_link_libraries(host_win32_tray_test PRIVATE dorvex_tray dorvex_opener dorvex_test_support_win32 GTest::gtest)
  gtest_discover_tests(host_win32_tray_test TEST_PREFIX "host." DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK wine_desktop)

  add_executable(host_win32_exe_test tests/platform/windows/exe_test.cpp)
  target_link_libraries(host_win32_exe_test PRIVATE dorvex_host_headers GTest::gtest_main version ole32 shell32 uuid)
  target_compile_definitions(host_win32_exe_test PRIVATE DORVEX_EXE_NAME="dorvex.exe" DORVEX_VERSION="${PROJECT_VERSION}"
    DORVEX_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} DORVEX_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    DORVEX_VERSION_PATCH=${PROJECT_VERSION_PATCH})
  add_dependencies(host_win32_exe_test dorvex fake_webview2_loader fake_embedded_browser)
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
  # The same stand-in as the runtime's own DLL, which a test puts into a runtime folder of its own
  # and registers where the runtime registers itself.
  add_library(fake_embedded_browser SHARED tests/platform/windows/fake_webview2/fake_webview2_loader.c)
  set_target_properties(fake_embedded_browser PROPERTIES PREFIX "" OUTPUT_NAME EmbeddedBrowserWebView
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake_webview2)
  target_compile_definitions(fake_embedded_browser PRIVATE FAKE_EMBEDDED_BROWSER)
  target_link_libraries(fake_embedded_browser PRIVATE ole32)

  # Each case in a process of its own: the stand-in keeps its views for the life of the process.
  # With the client's manifest: the host's windows are per-monitor DPI aware as the client's are.
  add_executable(host_webview2_host_test tests/platform/windows/webview2_host_test.cpp ${dorvex_rc})
  target_link_libraries(host_webview2_host_test PRIVATE dorvex_webview2 dorvex_test_support_win32 GTest::gtest_main)
  add_dependencies(host_webview2_host_test fake_webview2_loader)
  gtest_discover_tests(host_webview2_host_test TEST_PREFIX "host." DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                       PROPERTIES TIMEOUT 120 RESOURCE_LOCK wine_desktop)
  # The scaling case once more with the Wine prefix at 144 DPI (a copy of the run's prefix).
  add_test(NAME host.WebView2HostTest.WindowsAreScaledAt144Dpi
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/platform/windows/high_dpi.sh
                   ${CMAKE_BINARY_DIR}/high-dpi-prefix $<TARGET_FILE:host_webview2_host_test>
                   WebView2HostTest.WindowsAreScaledForTheirMonitorAndFollowAScaleChange
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(host.WebView2HostTest.WindowsAreScaledAt144Dpi
                       PROPERTIES TIMEOUT 180 RESOURCE_LOCK wine_desktop)

  # Declarations only: no window, no desktop.
  add_executable(host_webview2_abi_test tests/platform/windows/webview2_abi_test.cpp)
  target_link_libraries(host_webview2_abi_test PRIVATE dorvex_host_headers GTest::gtest_main ole32)
  gtest_discover_tests(host_webview2_abi_test TEST_PREFIX "host." DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 60)
endif()
