#pragma once
// The compiled-in description of the client: identity, the window table, the page table and
// the page origin. Nothing here is read from disk or changed at run time.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "host/build_config.h"

namespace dorvex {

// The service website's domain reversed, then "app". Names the profile folder that holds the
// pages' local storage, so it must never change or users are signed out by an update.
inline constexpr std::string_view kAppIdentifier = "ru.dorvex.app";

// Pages are served at one fixed origin (kPageOrigin, fixed by the build for each webview): one
// origin for both windows (shared local storage), the same in every run, and a secure context
// for the microphone. WebKitGTK serves it from a scheme of our own.
inline constexpr std::string_view kPageScheme = "dorvex";

inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::string_view kTrayTooltip = "Дорвекс — голосовой ввод";

struct WindowDef {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  double width = 0;
  double height = 0;
  std::optional<double> x{}, y{};
  bool centred = false;
  bool resizable = false;
  bool decorated = false;
  bool transparent = false;
  bool always_on_top = false;
  bool taskbar_button = true;
  bool visible_at_start = false;
  bool focused_at_creation = true;
  // The bubble must never take the keyboard focus: a click on the orb would otherwise move the
  // focus into it and the dictated text would be pasted into the bubble itself.
  bool focusable = true;
  // The page is unloaded while the window is hidden and loaded again when it is shown; its
  // storage stays. Only for a page that has nothing to do while nobody sees it.
  bool release_page_while_hidden = false;
};

const std::array<WindowDef, 4>& window_table();
const WindowDef* find_window_def(std::string_view label);

// The lookup: P, P + ".html", then P + "/index.html" (so "/" is the index page). `exists` tells
// whether the table holds a path. Returns the path that is served; none for a path that names no
// page, which the hosts answer with 404 and kPageNotFound.
template <typename Exists>
std::optional<std::string> resolve_page_path(std::string_view requested, Exists exists) {
  std::string p(requested);
  if (exists(p)) return p;
  if (exists(p + ".html")) return p + ".html";
  std::string with_index = p + (p.ends_with("/") ? "index.html" : "/index.html");
  if (exists(with_index)) return with_index;
  return std::nullopt;
}

// The expanded page for a request path; null when the path names no page.
const std::string* serve_page(std::string_view request_path);

// The body of the answer to a path that names no page (status 404).
inline constexpr std::string_view kPageNotFound = "Not found";

// True for an address whose origin is exactly the page origin.
bool is_own_origin(std::string_view uri);

}  // namespace dorvex
