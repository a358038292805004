# The Wayland paste: wlroots' data-control and virtual-keyboard protocols (their XML beside this
# file: Debian's wayland-protocols carries neither), compiled with wayland-scanner at build time,
# and the portals' RemoteDesktop and Clipboard over GDBus.
pkg_check_modules(DORVEX_INJECT_WAYLAND REQUIRED IMPORTED_TARGET wayland-client xkbcommon gio-unix-2.0)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
set(dorvex_protocol_dir ${CMAKE_BINARY_DIR}/generated/wayland-protocols)
file(MAKE_DIRECTORY ${dorvex_protocol_dir})
set(dorvex_protocol_sources)
foreach(protocol virtual-keyboard-unstable-v1 wlr-data-control-unstable-v1)
  set(xml ${CMAKE_CURRENT_SOURCE_DIR}/platform/linux/protocols/${protocol}.xml)
  add_custom_command(
    OUTPUT ${dorvex_protocol_dir}/${protocol}-client-protocol.h ${dorvex_protocol_dir}/${protocol}-protocol.c
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${dorvex_protocol_dir}/${protocol}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${dorvex_protocol_dir}/${protocol}-protocol.c
    DEPENDS ${xml})
  list(APPEND dorvex_protocol_sources ${dorvex_protocol_dir}/${protocol}-client-protocol.h
       ${dorvex_protocol_dir}/${protocol}-protocol.c)
endforeach()
target_sources(dorvex_inject PRIVATE
  ${dorvex_protocol_sources}
  platform/linux/wayland_seat.cpp
  platform/linux/virtual_keyboard_sender.cpp
  platform/linux/data_control_clipboard.cpp
  platform/linux/wayland_paste.cpp
  platform/linux/portal_paste.cpp
  platform/linux/remote_session.cpp
  platform/linux/portal_key_sender.cpp
  platform/linux/portal_clipboard.cpp
  platform/linux/sway_focus.cpp
  platform/linux/pipe_io.cpp)
target_include_directories(dorvex_inject PRIVATE ${dorvex_protocol_dir})
find_package(nlohmann_json REQUIRED)
target_link_libraries(dorvex_inject PUBLIC dorvex_desktop PRIVATE dorvex_selection_answer PkgConfig::DORVEX_INJECT_WAYLAND
                      nlohmann_json::nlohmann_json)
