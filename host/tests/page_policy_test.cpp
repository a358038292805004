// What a page may do, decided once for both hosts.
#include "host/page_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "host/app_definition.h"

namespace dorvex {
namespace {

// Runs tables of addresses through the page policy's free functions and compares each answer: may
// a page navigate there, which address does a new window open outside the program, and is a
// permission granted. Addresses inside the program are built from kPageOrigin, so the tables
// follow that constant, and look-alikes come from appending text straight to it.
const std::string own(kPageOrigin);

// The origin has to end where a path, query or fragment begins. own + "x/" starts with the whole
// origin and is still refused, so a plain prefix comparison fails this table.
TEST(PagePolicy, NavigationStaysOnTheOwnOrigin) {
  struct Case {
    std::string address;
    bool released;
    bool allowed;
  };
  const Case cases[] = {
      {own + "/login.html", false, true},
      {own, false, true},
      {own + "?x=1", false, true},
      {own + "#top", false, true},
      // Look-alikes of the origin.
      {own + ".evil.example/login.html", false, false},
      {own + "x/", false, false},
      {own + ":8080/", false, false},
      {own + "@evil.example/", false, false},
      {"https://dorvex.ru/", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"", false, false},
      // The blank page is the host's own, for a released page only.
      {"about:blank", true, true},
      {"about:blank", false, false},
      {"about:blank#x", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(allow_navigation(c.address, c.released), c.allowed)
        << c.address << (c.released ? " (released)" : "");
}

TEST(PagePolicy, NewWindowsGoToTheBrowserOnlyForWebAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://dorvex.ru/dashboard", "https://dorvex.ru/dashboard"},
      {"http://example.com/x", "http://example.com/x"},
      {"mailto:help@dorvex.ru", "mailto:help@dorvex.ru"},
      {own + "/login.html", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& [asked, opened] : cases) EXPECT_EQ(new_window_address(asked), opened) << asked;
}

// Page and kind must both pass: the own page is refused the camera, and a foreign page is refused
// even the microphone.
TEST(PagePolicy, OnlyTheOwnPagesGetTheMicrophoneAndTheDeviceNames) {
  struct Case {
    std::string page;
    Permission asked;
    bool allowed;
  };
  const Case cases[] = {
      {own + "/bubble.html", Permission::microphone, true},
      {own + "/bubble.html", Permission::device_list, true},
      {own + "/bubble.html", Permission::camera, false},
      {own + "/bubble.html", Permission::other, false},
      {own + ".evil.example/", Permission::microphone, false},
      {"https://dorvex.ru/", Permission::microphone, false},
      {"https://dorvex.ru/", Permission::device_list, false},
      {"", Permission::microphone, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(allow_permission(c.page, c.asked), c.allowed)
        << c.page << " asks " << static_cast<int>(c.asked);
}

}  // namespace
}  // namespace dorvex
