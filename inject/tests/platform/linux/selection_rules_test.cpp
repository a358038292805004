// The selection rules both Wayland clipboards follow: what we offer, what we answer for each
// type asked for, and which of another owner's types we read.
#include <gtest/gtest.h>

#include "inject/platform/linux/selection_rules.h"

namespace dorvex::inject {
namespace {

TEST(SelectionRules, TheHintGoesOnlyWithATransientText) {
  EXPECT_EQ(offered_types(false).size(), std::size(kTextTypes));
  EXPECT_EQ(offered_types(true).back(), kSecretHint);
  const struct {
    const char* mime;
    bool transient;
    std::optional<std::string> written;
  } cases[] = {
      {"text/plain;charset=utf-8", false, "слово"},
      {"STRING", true, "слово"},
      {"x-kde-passwordManagerHint", true, "secret"},
      {"x-kde-passwordManagerHint", false, std::nullopt},  // never offered: refused
      {"image/png", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selection_data(c.mime, "слово", c.transient), c.written) << c.mime;
}

TEST(SelectionRules, AnotherOwnersTextIsReadInTheBestTypeItOffers) {
  const struct {
    std::vector<std::string> offered;
    std::optional<std::string> read;
  } cases[] = {
      {{"STRING", "text/plain;charset=utf-8"}, "text/plain;charset=utf-8"},
      {{"image/png", "TEXT", "text/plain"}, "text/plain"},
      {{"x-kde-passwordManagerHint", "UTF8_STRING"}, "UTF8_STRING"},
      {{"image/png", "text/html"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(best_text_type(c.offered), c.read);
}

}  // namespace
}  // namespace dorvex::inject
