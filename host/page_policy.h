#pragma once
// What a page may do besides talking to the bridge: where its view may navigate, what happens to
// a new window it asks for, which permissions it gets. One decision for both hosts; each maps its
// toolkit's types onto these functions.
#include <string>
#include <string_view>

namespace dorvex {

// A navigation inside a page's own view: allowed only to the page origin, and to the blank page
// that a released page leaves for (asked for by the host itself).
bool allow_navigation(std::string_view address, bool page_released);

// A page asked for a new window (window.open, a target=_blank link). It never gets one: the
// answer is the address to hand to the default browser (a web, mail or phone address that is
// not one of our own pages), or empty when nothing opens.
std::string new_window_address(std::string_view address);

enum class Permission {
  microphone,   // audio capture alone
  camera,       // video capture, with or without audio
  device_list,  // the names of the capture devices (enumerateDevices)
  other,        // geolocation, notifications, clipboard and anything else
};

// Whether the page at `page_address` gets `asked`: only the own origin, and only the microphone
// and the names of the devices.
bool allow_permission(std::string_view page_address, Permission asked);

}  // namespace dorvex
