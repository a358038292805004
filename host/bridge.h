#pragma once
// The page bridge's contract, independent of any webview: the command table, argument
// decoding with its exact texts, event names, the open_external address rule and the answer
// envelope that the page-side `hostBridge` unwraps.
#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dorvex {

using Json = nlohmann::json;

enum class CommandThread {
  main,  // runs in place, inside the delivery of the request
  pool,  // runs as a task on the worker pool; the main thread does not wait
};

struct CommandSpec {
  std::string_view name;
  CommandThread thread;
  std::vector<std::string_view> args;  // every argument is a string, decoded in this order
};

// One of the five host commands, or nullptr.
const CommandSpec* find_command(std::string_view name);

// "Command NAME not found".
std::string command_not_found(std::string_view name);

// Decodes the command's string arguments in table order. The first missing or ill-typed
// member ends the decoding with the bridge's argument text.
Result<std::vector<std::string>> decode_string_args(const CommandSpec& command, const Json& args);

// Event names: letters, digits, '-', '/', ':' and '_' only, and not empty.
bool is_valid_event_name(std::string_view name);

// Addresses open_external accepts: an http(s), mailto or tel address.
bool is_openable_address(std::string_view address);

// What a command answers: a JSON value, or one failure text.
using CommandAnswer = Result<Json>;

// Takes a command's answer; called exactly once, possibly after the command's body returned.
using CommandReply = std::function<void(CommandAnswer)>;

// The envelope sent back to the page: {"ok":true,"value":V} or {"ok":false,"error":"text"}.
std::string encode_answer(const CommandAnswer& answer);

}  // namespace dorvex
