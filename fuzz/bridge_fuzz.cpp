// A page's bridge message, as any JSON text: the command lookup, the argument decoding with its
// texts, the event-name and address rules, and the answer envelope.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/bridge.h"

namespace {

using dorvex::Json;

std::string text_member(const Json& msg, const char* key) {
  const auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The address rule as its regular expression; a line break is the one character `.` refuses.
bool openable_by_the_expression(const std::string& address) {
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+))[^\n]+)");
  return std::regex_search(address, rule);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json msg = Json::parse(data, data + size, nullptr, false);
  if (!msg.is_object()) return 0;

  const std::string name = text_member(msg, "command");
  const Json args = msg.contains("args") ? msg["args"] : Json::object();
  dorvex::CommandAnswer answer = Json(nullptr);
  if (const dorvex::CommandSpec* spec = dorvex::find_command(name)) {
    FUZZ_CHECK(spec->name == name);
    const auto decoded = dorvex::decode_string_args(*spec, args);
    if (decoded) {
      FUZZ_CHECK(decoded.value().size() == spec->args.size());
      for (std::size_t i = 0; i < spec->args.size(); ++i)
        FUZZ_CHECK(args[std::string(spec->args[i])] == decoded.value()[i]);
      answer = Json(decoded.value());
    } else {
      FUZZ_CHECK(decoded.error().starts_with("invalid args `"));
      answer = dorvex::fail(decoded.error());
    }
  } else {
    answer = dorvex::fail(dorvex::command_not_found(name));
    FUZZ_CHECK(answer.error() == "Command " + name + " not found");
  }
  // Whatever came in, the page gets back one envelope it can parse.
  const Json envelope = Json::parse(dorvex::encode_answer(answer), nullptr, false);
  FUZZ_CHECK(envelope.is_object() && envelope["ok"] == answer.has_value());

  const std::string event = text_member(msg, "event");
  if (dorvex::is_valid_event_name(event)) {
    FUZZ_CHECK(!event.empty());
    for (char c : event)
      FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("-/:_").find(c) != std::string_view::npos);
  }

  const std::string path = text_member(args.is_object() ? args : Json::object(), "path");
  if (path.size() <= 256)
    FUZZ_CHECK(dorvex::is_openable_address(path) == openable_by_the_expression(path));
  return 0;
}
