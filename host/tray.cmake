# The tray: its menu logic (no toolkit), the platform tray and the default-handler opener.
# Included from host/CMakeLists.txt; paths are relative to this file.
set(DORVEX_TRAY_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(dorvex_tray_menu STATIC ${DORVEX_TRAY_DIR}/tray_menu.cpp ${DORVEX_TRAY_DIR}/tray_menu.h)
target_link_libraries(dorvex_tray_menu PUBLIC dorvex_host_headers)

if(DORVEX_PLATFORM STREQUAL "linux")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(DORVEX_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  pkg_check_modules(DORVEX_APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1 gtk+-3.0)

  add_library(dorvex_opener STATIC ${DORVEX_TRAY_DIR}/platform/linux/opener_linux.cpp ${DORVEX_TRAY_DIR}/opener.h
    ${DORVEX_TRAY_DIR}/platform/linux/opener_linux.h)
  target_link_libraries(dorvex_opener PUBLIC dorvex_host_headers dorvex_startup_environment PRIVATE PkgConfig::DORVEX_GIO)

  add_library(dorvex_tray STATIC ${DORVEX_TRAY_DIR}/platform/linux/appindicator_tray.cpp ${DORVEX_TRAY_DIR}/tray.h
    ${DORVEX_TRAY_DIR}/platform/linux/xdg_autostart.cpp)
  target_link_libraries(dorvex_tray
    PUBLIC dorvex_host_headers dorvex_tray_menu
    PRIVATE dorvex_icons PkgConfig::DORVEX_APPINDICATOR)
endif()

if(DORVEX_TESTS)
  add_executable(tray_menu_test ${DORVEX_TRAY_DIR}/tests/tray_menu_test.cpp)
  target_link_libraries(tray_menu_test PRIVATE dorvex_tray_menu GTest::gtest_main)
  gtest_discover_tests(tray_menu_test TEST_PREFIX "host." DISCOVERY_TIMEOUT 30)

  if(DORVEX_PLATFORM STREQUAL "linux")
    # One program for the opener and the platform tray: it is also the handler that the tests
    # register for a scheme of their own, recording what it was started with.
    add_executable(tray_platform_test ${DORVEX_TRAY_DIR}/tests/tray_platform_test.cpp)
    target_link_libraries(tray_platform_test PRIVATE dorvex_tray dorvex_opener dorvex_icons dorvex_test_support_glib
                          PkgConfig::DORVEX_APPINDICATOR GTest::gtest)
    # One display for the whole program: the tray and its menus belong to the display.
    add_test(NAME host.tray_platform
             COMMAND ${DORVEX_TRAY_DIR}/../scripts/with-display -- $<TARGET_FILE:tray_platform_test>)
    # GLib, GTK and libdbus keep process-long allocations that the leak checker reports at exit;
    # the toolkit-free menu tests above keep it on.
    set_tests_properties(host.tray_platform PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
    # The usual desktop without a tray: a session bus, but no StatusNotifier host on it.
    find_program(DORVEX_DBUS_RUN_SESSION dbus-run-session)
    if(DORVEX_DBUS_RUN_SESSION)
      add_test(NAME host.tray_platform.SessionBus
               COMMAND ${DORVEX_TRAY_DIR}/../scripts/with-display -- ${DORVEX_DBUS_RUN_SESSION} --
                       $<TARGET_FILE:tray_platform_test> --gtest_filter=TrayPlatform.*)
      set_tests_properties(host.tray_platform.SessionBus
                           PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
    endif()
  endif()
endif()
