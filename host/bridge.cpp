#include "host/bridge.h"

#include <array>

namespace dorvex {

const CommandSpec* find_command(std::string_view name) {
  static const std::array<CommandSpec, 5> table{{
      {"inject_text", CommandThread::main, {"text"}},
      {"hide_login", CommandThread::pool, {}},
      {"api_login", CommandThread::pool, {"email", "password"}},
      {"api_register", CommandThread::pool, {"email", "password"}},
      {"start_drag", CommandThread::pool, {}},
  }};
  for (const auto& c : table)
    if (c.name == name) return &c;
  return nullptr;
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

std::string describe_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

Result<std::vector<std::string>> decode_string_args(const CommandSpec& command, const Json& args) {
  std::vector<std::string> out;
  for (auto key : command.args) {
    auto prefix =
        "invalid args `" + std::string(key) + "` for command `" + std::string(command.name) + "`: ";
    auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    if (!args.is_object() || it == args.end())
      return fail(prefix + "command " + std::string(command.name) + " missing required key " +
                  std::string(key));
    if (!it->is_string())
      return fail(prefix + "invalid type: " + describe_type(*it) + ", expected a string");
    out.push_back(it->get<std::string>());
  }
  return out;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_openable_address(std::string_view a) {
  // ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ — a word character right after the scheme,
  // then at least one more character on the same line.
  std::string_view rest;
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (a.starts_with(scheme)) {
      rest = a.substr(scheme.size());
      break;
    }
  }
  if (rest.empty()) return false;
  unsigned char c = static_cast<unsigned char>(rest[0]);
  bool word =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return word && rest.size() >= 2 && rest[1] != '\n';
}

std::string encode_answer(const CommandAnswer& answer) {
  Json env;
  if (answer) {
    env["ok"] = true;
    env["value"] = answer.value();
  } else {
    env["ok"] = false;
    env["error"] = answer.error();
  }
  return env.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dorvex
