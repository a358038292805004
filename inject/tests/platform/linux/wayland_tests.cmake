# The Wayland paste against a real compositor: headless sway (scripts/with-sway), native Wayland
# GTK text windows and wl-clipboard.
add_executable(inject_wayland_paste_driver tests/platform/linux/wayland_paste_driver.cpp)
target_link_libraries(inject_wayland_paste_driver PRIVATE dorvex_inject PkgConfig::DORVEX_INJECT_X11)
add_executable(inject_wayland_keeper tests/platform/linux/wayland_keeper.cpp)
target_link_libraries(inject_wayland_keeper PRIVATE dorvex_inject)
if(TARGET e2e_text_window)
  add_test(NAME inject.wayland_paste
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-sway --
                   ${CMAKE_CURRENT_SOURCE_DIR}/tests/platform/linux/wayland_paste_test.sh
                   $<TARGET_FILE:inject_wayland_paste_driver> $<TARGET_FILE:inject_wayland_keeper>
                   $<TARGET_FILE:e2e_text_window>)
  set_tests_properties(inject.wayland_paste PROPERTIES TIMEOUT 180
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

# The paste through the RemoteDesktop and Clipboard portals, against a stand-in of them on a
# private session bus (the portals need a desktop that cannot run here).
add_executable(inject_portal_paste_test tests/platform/linux/portal_paste_test.cpp)
target_link_libraries(inject_portal_paste_test PRIVATE dorvex_inject dorvex_test_support_portal GTest::gtest)
target_compile_definitions(inject_portal_paste_test PRIVATE
  REMOTE_DESKTOP_STANDIN="${CMAKE_CURRENT_SOURCE_DIR}/tests/platform/linux/remote_desktop_standin.py")
add_test(NAME inject.portal_paste COMMAND dbus-run-session -- $<TARGET_FILE:inject_portal_paste_test>)
set_tests_properties(inject.portal_paste PROPERTIES TIMEOUT 180)
