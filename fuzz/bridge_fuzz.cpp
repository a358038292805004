// A page's bridge message, as any JSON text, through the bridge itself: exactly one answer
// envelope the page can parse, whether the command runs in place, on the pool or answers later;
// the command lookup and argument decoding with their texts; the event-name and address rules.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "host/app_definition.h"
#include "host/bridge.h"
#include "host/page_services.h"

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

// The toolkit side: one window, work posted from the pool queued for the fuzzing thread, which
// plays the main thread.
class StubHost : public dorvex::BridgeHost {
 public:
  std::vector<std::string> window_labels() override { return {"bubble"}; }
  void evaluate_script(std::string_view, const std::string&) override {}
  void set_window_size(std::string_view, double width, double height) override {
    FUZZ_CHECK(width >= 1 && width <= 10000 && height >= 1 && height <= 10000);
  }
  void drag_window(std::string_view, int) override {}
  dorvex::Status open_external(const std::string& address) override {
    FUZZ_CHECK(dorvex::is_openable_address(address));
    return {};
  }
  dorvex::Status run_on_main(std::function<void()> fn) override {
    if (std::this_thread::get_id() == main_) {
      fn();
      return {};
    }
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
    wake_.notify_all();
    return {};
  }

  // Runs posted work on this thread until `done` holds; false after 5 s without it.
  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_until(lock, limit, [&] { return !posted_.empty(); })) return false;
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      fn();
    }
    return true;
  }

  // The reply a row that answers later was handed, until the driver answers it.
  dorvex::CommandReply later;

 private:
  const std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
};

// A row of each kind: in place, on the pool, and answering later; then the page services.
std::vector<dorvex::Command> table(StubHost& host) {
  using dorvex::CommandCall;
  using dorvex::CommandThread;
  auto echo = [](const CommandCall& call) { return dorvex::CommandAnswer(Json(call.args)); };
  std::vector<dorvex::Command> rows{
      {"hide_login", CommandThread::main, {}, echo},
      {"api_login", CommandThread::pool, {"email", "password"}, echo},
      {"inject_text",
       CommandThread::main,
       {"text"},
       nullptr,
       [&host](const CommandCall&, dorvex::CommandReply answer) {
         host.later = std::move(answer);
       }},
  };
  for (dorvex::Command& row : dorvex::page_service_commands()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static StubHost host;
  static dorvex::Bridge bridge(host, table(host));

  const std::string_view message(reinterpret_cast<const char*>(data), size);
  int replies = 0;
  std::string envelope_text;
  bridge.handle_message("bubble", std::string(dorvex::kPageOrigin) + "/bubble.html", message,
                        [&](const std::string& envelope) {
                          ++replies;
                          envelope_text = envelope;
                        });
  if (host.later) {
    FUZZ_CHECK(replies == 0);
    auto later = std::move(host.later);
    host.later = nullptr;
    later(Json("pasted"));
    later(Json("twice"));  // a second answer from the handler never reaches the page
  }
  FUZZ_CHECK(host.run_until([&] { return replies > 0; }));
  FUZZ_CHECK(replies == 1);

  // Whatever came in, the page gets back one envelope it can parse.
  const Json envelope = Json::parse(envelope_text, nullptr, false);
  FUZZ_CHECK(envelope.is_object() && envelope.contains("ok") && envelope["ok"].is_boolean());
  FUZZ_CHECK(envelope.contains(envelope["ok"].get<bool>() ? "value" : "error"));

  const Json msg = Json::parse(message, nullptr, false);
  if (!msg.is_object()) {
    FUZZ_CHECK(envelope["error"] == "malformed bridge message");
    return 0;
  }
  const Json args = msg.contains("args") ? msg["args"] : Json::object();
  if (text_member(msg, "kind") == "invoke" && msg.contains("command") &&
      msg["command"].is_string()) {
    const std::string name = msg["command"];
    if (const dorvex::Command* command = bridge.find_command(name)) {
      FUZZ_CHECK(command->name == name);
      const auto decoded = dorvex::decode_string_args(*command, args);
      if (decoded) {
        FUZZ_CHECK(decoded.value().size() == command->args.size());
        for (std::size_t i = 0; i < command->args.size(); ++i)
          FUZZ_CHECK(args[std::string(command->args[i])] == decoded.value()[i]);
        if (name == "inject_text") FUZZ_CHECK(envelope["value"] == "pasted");
        if (name == "hide_login" || name == "api_login")
          FUZZ_CHECK(envelope["value"] == Json(decoded.value()));
      } else {
        FUZZ_CHECK(decoded.error().starts_with("invalid args `"));
        FUZZ_CHECK(envelope["error"] == decoded.error());
      }
    } else {
      FUZZ_CHECK(envelope["error"] == "Command " + name + " not found");
    }
  }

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
