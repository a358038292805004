#include "host/app_definition.h"

#include <map>

#include "host/embedded_pages.h"

namespace dorvex {

const std::array<WindowDef, 4>& window_table() {
  static const std::array<WindowDef, 4> table{{
      {.label = "login",
       .page = "/login.html",
       .title = "Дорвекс",
       .width = 400,
       .height = 500,
       .centred = true,
       .transparent = false,
       .always_on_top = false,
       .taskbar_button = true,
       .visible_at_start = true,
       // Hidden after sign-in for the rest of the day: the bubble alone needs its page.
       .release_page_while_hidden = true},
      {.label = "bubble",
       .page = "/bubble.html",
       .title = "",
       .width = 64,
       .height = 140,
       .x = 700,
       .y = 900,
       .centred = false,
       .transparent = true,
       .always_on_top = true,
       .taskbar_button = false,
       .visible_at_start = false,
       .focusable = false},
      {.label = "history",
       .page = "/history.html",
       .title = "История диктовок",
       .width = 420,
       .height = 560,
       .centred = true,
       .taskbar_button = true,
       .visible_at_start = false,
       // Opened now and then from the tray or the bubble: nothing to do while nobody sees it.
       .release_page_while_hidden = true},
      {.label = "settings",
       .page = "/settings.html",
       .title = "Настройки",
       .width = 480,
       .height = 640,
       .centred = true,
       .taskbar_button = true,
       .visible_at_start = false,
       // As the history: opened from the tray now and then.
       .release_page_while_hidden = true},
  }};
  return table;
}

const WindowDef* find_window_def(std::string_view label) {
  for (const auto& w : window_table())
    if (w.label == label) return &w;
  return nullptr;
}

namespace {

const std::map<std::string, std::string, std::less<>>& expanded_pages() {
  static const auto pages = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const auto& p : embedded_pages()) m.emplace(p.path, expand_page(p));
    // "/index.html" is the sign-in page's stored bytes under a second name.
    m.emplace("/index.html", m.at("/login.html"));
    return m;
  }();
  return pages;
}

}  // namespace

const std::string* serve_page(std::string_view request_path) {
  const auto& pages = expanded_pages();
  auto path =
      resolve_page_path(request_path, [&](const std::string& p) { return pages.contains(p); });
  if (!path) return nullptr;
  return &pages.find(*path)->second;
}

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  auto rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace dorvex
