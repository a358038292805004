#pragma once
// What a selection of ours offers and answers, and which of another owner's types we
// take: one set of rules for data-control and the Clipboard portal (and the hint for X11). Pure.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvex::inject {

// What we offer, and what we take from another owner, best first.
inline constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING",
                                             "text/plain", "TEXT", "STRING"};
// Offered beside a text that is there only to be pasted once: clipboard managers (KDE's Klipper,
// and those that follow it) keep such a text out of their history.
inline constexpr char kSecretHint[] = "x-kde-passwordManagerHint";
inline constexpr char kSecretHintValue[] = "secret";

// The types a selection of ours offers.
std::vector<std::string> offered_types(bool transient);

// The best of another owner's types to read its text with; nullopt when it offers no text.
std::optional<std::string> best_text_type(const std::vector<std::string>& offered);

// What to write for a request of `mime` from our selection: the text, the hint's value for a
// transient text, or nothing (the request is refused).
std::optional<std::string> selection_data(std::string_view mime, const std::string& text,
                                          bool transient);

}  // namespace dorvex::inject
