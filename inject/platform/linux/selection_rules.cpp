/*
 * Derives the offer, the choice and the reply from the single table kTextTypes, so every type
 * offered also gets an answer.
 */
#include "inject/platform/linux/selection_rules.h"

#include <algorithm>

namespace dorvex::inject {

std::vector<std::string> offered_types(bool transient) {
  std::vector<std::string> types(std::begin(kTextTypes), std::end(kTextTypes));
  if (transient) types.emplace_back(kSecretHint);
  return types;
}

std::optional<std::string> best_text_type(const std::vector<std::string>& offered) {
  // Our order decides, not the other owner's: an offer of STRING, then text/plain gives
  // text/plain.
  for (const char* type : kTextTypes) {
    if (std::find(offered.begin(), offered.end(), type) != offered.end()) return type;
  }
  return std::nullopt;
}

std::optional<std::string> selection_data(std::string_view mime, const std::string& text,
                                          bool transient) {
  if (mime == kSecretHint) {
    if (!transient) return std::nullopt;
    return std::string(kSecretHintValue);
  }
  if (std::find(std::begin(kTextTypes), std::end(kTextTypes), mime) == std::end(kTextTypes))
    return std::nullopt;
  return text;
}

}  // namespace dorvex::inject
