# The platform-neutral host core, the command table and their tests: one list for both builds.
# Included from host/CMakeLists.txt once ${embedded_pages_cpp} is set (the pages compressed on
# Linux, stored on Windows); paths are relative to this file.
set(host_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(dorvex_host_core STATIC
            ${host_dir}/app_definition.cpp ${host_dir}/bridge.cpp ${bridge_script_cpp}
            ${host_dir}/console_line.cpp ${host_dir}/desktop_host.cpp ${host_dir}/page_policy.cpp ${host_dir}/page_services.cpp
            ${host_dir}/webview2_lookup.cpp ${host_dir}/window_switch.cpp ${host_dir}/worker_pool.cpp
            ${embedded_pages_cpp})
target_link_libraries(dorvex_host_core PUBLIC dorvex_host_headers nlohmann_json::nlohmann_json
                                              Threads::Threads)

add_library(dorvex_commands STATIC ${host_dir}/chord_commands.cpp ${host_dir}/commands.cpp
                                   ${host_dir}/history_commands.cpp ${host_dir}/settings_commands.cpp
                                   ${host_dir}/startup.cpp)
target_link_libraries(dorvex_commands PUBLIC dorvex_host_core dorvex_tray_menu dorvex_service
                      dorvex_inject_core dorvex_store_core dorvex_hotkey_core dorvex_text)

if(DORVEX_TESTS)
  add_executable(host_core_test
                 ${host_dir}/tests/bridge_test.cpp ${host_dir}/tests/app_definition_test.cpp
                 ${host_dir}/tests/console_line_test.cpp ${host_dir}/tests/page_policy_test.cpp
                 ${host_dir}/tests/window_switch_test.cpp ${host_dir}/tests/history_commands_test.cpp
                 ${host_dir}/tests/webview2_lookup_test.cpp ${host_dir}/tests/chord_commands_test.cpp)
  target_link_libraries(host_core_test PRIVATE dorvex_host_core dorvex_commands dorvex_store
                        dorvex_test_support GTest::gtest_main)
  if(DORVEX_PLATFORM STREQUAL "windows")
    # The tests read the pages from the source tree, which Wine sees on drive Z:.
    target_compile_definitions(host_core_test PRIVATE DORVEX_PAGES_DIR="Z:${DORVEX_PAGES_DIR}")
    gtest_discover_tests(host_core_test TEST_PREFIX host. DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 60)
  else()
    target_compile_definitions(host_core_test PRIVATE DORVEX_PAGES_DIR="${DORVEX_PAGES_DIR}")
    gtest_discover_tests(host_core_test TEST_PREFIX host. DISCOVERY_MODE PRE_TEST)
  endif()
endif()
