/*
 * Takes messages that pages post to the host and turns each into one JSON answer, and carries host
 * events the other way into the pages. A message passes an origin check and a tolerant parse, then
 * goes by its kind to a command, an event emission, a window drag or the console. A filled
 * optional is answered at once by handle_message; an empty one means that the Reply was moved into
 * work that answers later. Pool work sends its answer back through the host's main loop. The
 * listener table is shared between threads and guarded by its mutex.
 */
#include "host/bridge.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "host/app_definition.h"
#include "host/console_line.h"

namespace dorvex {

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

// Strings fall to the default branch, as decode_string_args asks only about values that are not
// strings. Containers are named without their contents, while scalars are quoted.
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

// Stops at the first bad key and returns the strings in the order of command.args, not that of the
// JSON object. For the key text of inject_text, {"text": 5} gives "invalid args `text` for command
// `inject_text`: invalid type: integer `5`, expected a string". Keys that the command does not
// declare are ignored here.
Result<std::vector<std::string>> decode_string_args(const Command& command, const Json& args) {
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
  // With the replace handler, invalid UTF-8 in a value or error becomes a replacement character.
  // The default handler would throw, and handle_message encodes outside its try block.
  return env.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------

namespace {

const char kMalformed[] = "malformed bridge message";

// Shared by main-thread calls and pool tasks, so the command runs on the caller's thread. Bad
// arguments and standard exceptions both come back as failed answers, which leaves the caller one
// result to encode.
CommandAnswer run_guarded(const Command& command, BridgeHost& host, std::string_view window,
                          const Json& args) {
  auto decoded = decode_string_args(command, args);
  if (!decoded) return fail(decoded.error());
  try {
    return command.run(CommandCall{window, decoded.value(), args, host});
  } catch (const std::exception& e) {
    return fail(std::string("bridge failure: ") + e.what());
  }
}

bool has_string(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string();
}

}  // namespace

Bridge::Bridge(BridgeHost& host, std::vector<Command> commands, bool dev_console)
    : host_(host), commands_(std::move(commands)), dev_console_(dev_console) {}

Bridge::~Bridge() = default;

// The first of two commands with the same name wins. The pointer leads into commands_ and is held
// by queued pool tasks, so the vector must not change while any are pending.
const Command* Bridge::find_command(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

void Bridge::handle_message(std::string_view window, std::string_view source,
                            std::string_view message, Reply reply) {
  std::optional<CommandAnswer> now;
  try {
    if (!is_own_origin(source))
      now = fail("hostBridge is not available to this page");
    else
      now = dispatch(window, Json::parse(message, nullptr, false), reply);
  } catch (const std::exception& e) {
    now = fail(std::string("bridge failure: ") + e.what());
  }
  if (now) reply(encode_answer(*now));
}

std::optional<CommandAnswer> Bridge::dispatch(std::string_view window, const Json& message,
                                              Reply& reply) {
  if (!message.is_object() || !has_string(message, "kind")) return fail(kMalformed);
  const std::string& kind = message["kind"].get_ref<const std::string&>();
  if (kind == "invoke") return invoke(window, message, reply);
  if (kind == "emit") return emit_from_page(message, reply);
  if (kind == "drag") {
    auto clicks = message.find("clicks");
    // A missing or non-integer click count is passed on as 0.
    host_.drag_window(
        window, clicks != message.end() && clicks->is_number_integer() ? clicks->get<int>() : 0);
    return Json(nullptr);
  }
  // Without dev_console_ a console message falls through and is answered as malformed.
  if (kind == "console" && dev_console_) {
    std::string text = has_string(message, "text") ? message["text"].get<std::string>() : "";
    std::fprintf(stderr, "%s\n", without_stream_token(text).c_str());
    return Json(nullptr);
  }
  return fail(kMalformed);
}

std::optional<CommandAnswer> Bridge::invoke(std::string_view window, const Json& message,
                                            Reply& reply) {
  if (!has_string(message, "command")) return fail(kMalformed);
  const std::string& name = message["command"].get_ref<const std::string&>();
  const Command* command = find_command(name);
  if (!command) return fail(command_not_found(name));
  // Absent args become an empty object: a command without arguments still runs, and one that needs
  // some reports the missing key.
  Json args = message.contains("args") ? message["args"] : Json::object();
  // run_later counts only for main-thread commands; a pool command always goes through run.
  if (command->thread == CommandThread::main && command->run_later)
    return start_later(*command, window, args, reply);
  if (command->thread == CommandThread::main) return run_guarded(*command, host_, window, args);
  // The task outlives this call, so it owns copies of the window label and arguments instead of
  // views into the message.
  pool_.submit([this, command, window = std::string(window), args = std::move(args),
                reply = std::move(reply)] {
    answer_later(reply, run_guarded(*command, host_, window, args));
  });
  return std::nullopt;
}

std::optional<CommandAnswer> Bridge::start_later(const Command& command, std::string_view window,
                                                 const Json& args, Reply& reply) {
  auto decoded = decode_string_args(command, args);
  // Decoding comes before reply is moved away, so that handle_message can still send this failure.
  if (!decoded) return fail(decoded.error());
  // The page waits for one answer: a second one from the handler is dropped.
  auto answered = std::make_shared<bool>(false);
  // Copies of done share one flag through the shared_ptr, so if the handler answers and then
  // throws, the error below is dropped. Unlike answer_later, done replies directly on the thread
  // that calls it, and the flag is a plain bool.
  CommandReply done = [answered, reply = std::move(reply)](CommandAnswer answer) {
    if (std::exchange(*answered, true)) return;
    reply(encode_answer(answer));
  };
  try {
    command.run_later(CommandCall{window, decoded.value(), args, host_}, done);
  } catch (const std::exception& e) {
    done(fail(std::string("bridge failure: ") + e.what()));
  }
  return std::nullopt;
}

std::optional<CommandAnswer> Bridge::emit_from_page(const Json& message, Reply& reply) {
  if (!has_string(message, "event") || !is_valid_event_name(message["event"].get<std::string>()))
    return fail("invalid event name");
  Json payload = message.contains("payload") ? message["payload"] : Json(nullptr);
  // A page's emission is handled on the pool; emit resolves once every listener has returned.
  pool_.submit([this, targets = listeners_for(message["event"].get<std::string>()),
                payload = std::move(payload), reply = std::move(reply)] {
    for (const auto& listener : targets) listener(payload);
    answer_later(reply, Json(nullptr));
  });
  return std::nullopt;
}

// Encodes on the calling pool thread and leaves just the reply itself to the main loop.
void Bridge::answer_later(Reply reply, const CommandAnswer& answer) {
  // Once the loop has ended no page is left to take the answer: it is dropped.
  (void)host_.run_on_main(
      [reply = std::move(reply), envelope = encode_answer(answer)] { reply(envelope); });
}

void Bridge::listen(std::string event, Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(std::move(event), std::move(listener));
}

// Returns copies so that listeners run after the mutex is released; one that calls listen from its
// own body would otherwise deadlock.
std::vector<Bridge::Listener> Bridge::listeners_for(const std::string& event) {
  std::vector<Listener> targets;
  std::lock_guard lock(listeners_mutex_);
  auto [first, last] = listeners_.equal_range(event);
  for (auto it = first; it != last; ++it) targets.push_back(it->second);
  return targets;
}

// The payload is checked here because deliver_event pastes it unquoted into a script. Both views
// are copied into the task, which may run after the caller's buffers are gone.
Status Bridge::emit(std::string_view event, std::string_view payload_json) {
  if (!is_valid_event_name(event)) return fail("invalid event name " + std::string(event));
  if (!Json::accept(payload_json))
    return fail("the payload of " + std::string(event) + " is not JSON");
  return host_.run_on_main(
      [this, e = std::string(event), p = std::string(payload_json)] { deliver_event(e, p); });
}

// Runs on the main loop, so a listener may be called there for a host event and on the pool for a
// page's emission. For hotkey-pressed with payload null the script calls
// window.__dorvexDeliver("hotkey-pressed", null); the && skips pages that have not defined the
// function.
void Bridge::deliver_event(const std::string& event, const std::string& payload_json) {
  std::string script = "window.__dorvexDeliver && window.__dorvexDeliver(" + Json(event).dump() +
                       ", " + payload_json + ");";
  for (const auto& label : host_.window_labels()) host_.evaluate_script(label, script);
  auto targets = listeners_for(event);
  if (targets.empty()) return;
  Json payload = Json::parse(payload_json, nullptr, false);
  for (const auto& listener : targets) listener(payload);
}

}  // namespace dorvex
