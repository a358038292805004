/*
 * Checks the fixed facts the host is built on: which page a requested path leads to, that the
 * bytes served are the built pages, what the window table says of both windows, and which
 * addresses count as the client's own. The lookup test hands the resolver a set of page names and
 * needs no files, while the byte test reads the built pages from the folder named by
 * DORVEX_PAGES_DIR.
 */
#include "host/app_definition.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>

#include "test_support/text.h"

namespace dorvex {
namespace {

using test::read_file;

TEST(AppDefinition, PageLookup) {
  const std::set<std::string> table{"/login.html", "/bubble.html", "/index.html"};
  auto exists = [&](const std::string& p) { return table.contains(p); };
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"/login.html", "/login.html"},
      {"/bubble.html", "/bubble.html"},
      {"/login", "/login.html"},
      {"/bubble", "/bubble.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      // Paths that name no page are not found, not answered with the index page.
      {"/nothing", std::nullopt},
      {"/favicon.ico", std::nullopt},
      {"/bubble.html/x", std::nullopt},
      {"/login/", std::nullopt},
      {"/../etc/passwd", std::nullopt},
      {"//", std::nullopt},
  };
  for (const auto& [request, served] : rows)
    EXPECT_EQ(resolve_page_path(request, exists), served) << request;
  // A folder with an index of its own.
  const std::set<std::string> nested{"/docs/index.html", "/index.html"};
  // The set has no "/docs.html", so only the folder's own index can answer; the root index is
  // there too and must not be picked.
  EXPECT_EQ(resolve_page_path("/docs", [&](const std::string& p) { return nested.contains(p); }),
            "/docs/index.html");
}

TEST(AppDefinition, ServedBytesEqualTheBuiltPages) {
  const std::string login = read_file(DORVEX_PAGES_DIR "/login.html");
  const std::string bubble = read_file(DORVEX_PAGES_DIR "/bubble.html");
  // An empty page file stops the test here, because comparing empty with empty below would prove
  // nothing.
  ASSERT_FALSE(login.empty());
  ASSERT_FALSE(bubble.empty());
  // The login page is also the index, so "/" and "/index.html" give the same bytes as "/login".
  for (const char* path : {"/login.html", "/index.html", "/", "/login"}) {
    ASSERT_NE(serve_page(path), nullptr) << path;
    EXPECT_EQ(*serve_page(path), login) << path;
  }
  ASSERT_NE(serve_page("/bubble"), nullptr);
  EXPECT_EQ(*serve_page("/bubble"), bubble);
  // Compares the two pointers, not the text: equal addresses mean the second call got the stored
  // page.
  EXPECT_EQ(serve_page("/login.html"), serve_page("/login.html")) << "pages are expanded once";
  EXPECT_EQ(serve_page("/unknown"), nullptr);
}

TEST(AppDefinition, WindowTable) {
  const WindowDef* login = find_window_def("login");
  const WindowDef* bubble = find_window_def("bubble");
  ASSERT_TRUE(login && bubble);
  // The order of the table counts too; a lookup by label would not notice the rows swapped.
  EXPECT_EQ(window_table()[0].label, "login");
  EXPECT_EQ(login->page, "/login.html");
  EXPECT_EQ(login->title, "Дорвекс");
  EXPECT_EQ(std::pair(login->width, login->height), std::pair(400.0, 500.0));
  EXPECT_TRUE(login->centred && login->visible_at_start && login->taskbar_button &&
              login->focusable);
  EXPECT_FALSE(login->decorated || login->resizable || login->transparent || login->always_on_top);
  EXPECT_EQ(std::pair(bubble->width, bubble->height), std::pair(64.0, 140.0));
  EXPECT_EQ(bubble->x, 700.0);
  EXPECT_EQ(bubble->y, 900.0);
  EXPECT_TRUE(bubble->transparent && bubble->always_on_top);
  EXPECT_FALSE(bubble->visible_at_start || bubble->taskbar_button || bubble->focusable ||
               bubble->decorated);
}

TEST(AppDefinition, OwnOrigin) {
  const std::string origin(kPageOrigin);
  for (const std::string& own : {origin, origin + "/", origin + "/bubble.html?x#y"})
    EXPECT_TRUE(is_own_origin(own)) << own;
  // The first three only add characters to the real origin, so a plain prefix comparison would
  // accept them; what follows the origin has to be checked as well.
  for (const std::string& other :
       {origin + ".evil/", origin + "x", origin + ":80/", std::string("http://localhost/"),
        std::string("dorvex://127.0.0.1/"), std::string("https://dorvex.ru/"), std::string()})
    EXPECT_FALSE(is_own_origin(other)) << other;
  // Each webview has its own origin; the other one's is foreign.
  for (std::string_view candidate : {"dorvex://localhost", "http://dorvex.localhost"})
    EXPECT_EQ(is_own_origin(std::string(candidate) + "/login.html"), candidate == kPageOrigin)
        << candidate;
}

}  // namespace
}  // namespace dorvex
