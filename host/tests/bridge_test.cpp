/*
 * Checks the bridge between the pages and the host: first the command table and the helpers that
 * decode, validate and encode, then the whole protocol. A message enters through handle_message
 * with its window and source address, runs a command or the listeners on the main thread or the
 * pool, and comes back as a JSON envelope through the reply. RecordingHost takes the toolkit's
 * place and logs what it is asked to do. Pool answers wait in its queue, so a test has to call
 * run_posted_until before it can see them.
 */
#include "host/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>

#include "host/app_definition.h"
#include "host/commands.h"
#include "host/page_services.h"

namespace dorvex {
namespace {

// The host's own table; its handlers are not run here.
const std::vector<Command>& table() {
  // The paste comes first because the table is built from it; statics are destroyed in reverse
  // order, so it also outlives the table.
  static UnavailablePaste paste("not run here");
  static const auto commands = host_commands(std::make_shared<AppHandle>(), paste);
  return commands;
}

// Matches the exact name, case and spaces included, and gives null when there is none. The pointer
// leads into the static table and stays valid for the whole run.
const Command* find_command(std::string_view name) {
  for (const auto& c : table())
    if (c.name == name) return &c;
  return nullptr;
}

TEST(Bridge, CommandTableNamesThreadsAndArguments) {
  struct Row {
    const char* name;
    CommandThread thread;
    std::vector<std::string_view> args;
  };
  // An empty argument list does not mean the command takes nothing: set_window_size reads a width
  // and a height and reports bad ones in its own words, as the protocol test shows. The list holds
  // just the strings that decode_string_args has to deliver.
  for (const Row& row :
       std::vector<Row>{{"inject_text", CommandThread::main, {"text"}},
                        {"api_login", CommandThread::pool, {"email", "password"}},
                        {"api_register", CommandThread::pool, {"email", "password"}},
                        {"hide_login", CommandThread::pool, {}},
                        {"start_drag", CommandThread::pool, {}},
                        {"open_external", CommandThread::main, {"path"}},
                        {"set_window_size", CommandThread::main, {}},
                        {"show_orb", CommandThread::main, {}},
                        {"announce", CommandThread::main, {}}}) {
    const Command* c = find_command(row.name);
    // Ends the test on a missing command, since the next lines dereference the pointer.
    ASSERT_NE(c, nullptr) << row.name;
    EXPECT_EQ(c->thread, row.thread) << row.name;
    EXPECT_EQ(c->args, row.args) << row.name;
  }
  // The paste answers once the clipboard's earlier text has arrived, not inside the request.
  EXPECT_TRUE(find_command("inject_text")->run_later);
  // Near misses in case and spacing, and the names "drag" and "emit", which are kinds of message
  // and not commands.
  for (const char* other : {"API_LOGIN", "api_login ", "drag", "emit", ""})
    EXPECT_EQ(find_command(other), nullptr) << other;
  // The bridge runs the first row of a name: a second one would never be reached.
  std::set<std::string_view> names;
  // insert() reports false in `second` when the name is already in the set, so a duplicate row
  // fails under its own name.
  for (const auto& c : table()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  EXPECT_EQ(command_not_found("frobnicate"), "Command frobnicate not found");
}

TEST(Bridge, ArgumentDecodingTexts) {
  struct Row {
    const char* command;
    const char* args;
    const char* error;  // nullptr: decodes
  };
  // With both keys missing the error names `email`, the first declared one: decoding stops at the
  // first bad argument. Arguments of `null` count as an object without keys, so the text says
  // "missing" and not "invalid type". An empty string is a value, and unknown keys are ignored.
  const Row rows[] = {
      {"api_login", R"({})",
       "invalid args `email` for command `api_login`: command api_login missing required key "
       "email"},
      {"api_login", R"({"email":"a@b.c"})",
       "invalid args `password` for command `api_login`: command api_login missing required key "
       "password"},
      {"api_register", R"({"password":"x"})",
       "invalid args `email` for command `api_register`: command api_register missing required key "
       "email"},
      {"api_login", R"({"email":5,"password":"x"})",
       "invalid args `email` for command `api_login`: invalid type: integer `5`, expected a "
       "string"},
      {"api_login", R"({"email":"a","password":null})",
       "invalid args `password` for command `api_login`: invalid type: null, expected a string"},
      {"inject_text", R"({"text":["a"]})",
       "invalid args `text` for command `inject_text`: invalid type: sequence, expected a string"},
      {"inject_text", R"(null)",
       "invalid args `text` for command `inject_text`: command inject_text missing required key "
       "text"},
      {"inject_text", R"({"text":""})", nullptr},
      {"api_login", R"({"password":"p","email":"e","extra":1})", nullptr},
      {"hide_login", R"({"anything":1})", nullptr},
  };
  // The result of find_command is dereferenced unchecked, so a new row must name a command that is
  // in the table.
  for (const Row& row : rows) {
    auto decoded = decode_string_args(*find_command(row.command), Json::parse(row.args));
    if (row.error) {
      // The error text may be read only after the decoding is known to have failed.
      ASSERT_FALSE(decoded) << row.args;
      EXPECT_EQ(decoded.error(), row.error);
    } else {
      EXPECT_TRUE(decoded) << row.args;
    }
  }
  auto ordered = decode_string_args(*find_command("api_login"),
                                    Json::parse(R"({"password":"p","email":"e"})"));
  // The values follow the declared order, not the order in the JSON: the password is written first
  // but comes out second. Handlers pick arguments by index, so they depend on this.
  EXPECT_EQ(ordered.value(), (std::vector<std::string>{"e", "p"}));
}

TEST(Bridge, EventNames) {
  for (const char* ok : {"hotkey-pressed", "login-success", "a/b:c_d", "X9"})
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  // An event name ends up inside a quoted string in the script sent to the pages, so a quote in it
  // would end that string early. Spaces, dots, line breaks and non-Latin letters are refused as
  // well.
  for (const char* bad : {"", "login success", "a.b", "ev\"); alert(1); (\"", "событие", "a\n"})
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(Bridge, OpenExternalAddresses) {
  for (const char* ok : {"https://dorvex.ru/forgot-password", "http://a1", "https://_x",
                         "mailto:help@dorvex.ru", "tel:88005553535", "https://x/ with spaces"})
    EXPECT_TRUE(is_openable_address(ok)) << ok;
  for (const char* bad :
       {"file:///etc/passwd", "https://", "https://a", "https:///x", "javascript:alert(1)",
        "HTTPS://dorvex.ru", "ftp://dorvex.ru", " https://dorvex.ru", "mailto:", "tel:+7800",
        "https://a\nb", "/usr/bin/xterm", "dorvex://localhost/login.html"})
    EXPECT_FALSE(is_openable_address(bad)) << bad;
}

TEST(Bridge, AnswerEnvelope) {
  // The whole text is compared, so the key order is part of the expectation: "error" before "ok",
  // and "ok" before "value".
  EXPECT_EQ(encode_answer(Json("tok")), R"({"ok":true,"value":"tok"})");
  // A null result is still written out, so the page finds a `value` key in every successful answer
  // tested here.
  EXPECT_EQ(encode_answer(Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_answer(fail("Ошибка")), R"({"error":"Ошибка","ok":false})");
  // Invalid UTF-8 from a service never breaks the envelope.
  EXPECT_TRUE(Json::accept(encode_answer(fail(std::string("bad \xff byte")))));
}

// ---------------------------------------------------------------------------------------------
// The protocol, over a host that records what the bridge asks of it. The test's thread is the
// main thread; work posted from elsewhere waits in a queue until the test runs it.

class RecordingHost : public BridgeHost {
 public:
  // The windows that an event from the host is delivered to, in this order.
  std::vector<std::string> labels{"login", "bubble"};
  std::vector<std::string> calls;  // on the main thread only
  // What open_external returns; success until a test puts a failure here.
  Status open_result{};
  // When true, run_on_main refuses work from other threads, as it would after the event loop's
  // end. Calls from the main thread still run.
  bool loop_ended = false;

  std::vector<std::string> window_labels() override { return labels; }
  void evaluate_script(std::string_view w, const std::string& script) override {
    calls.push_back("script " + std::string(w) + ": " + script);
  }
  void set_window_size(std::string_view w, double width, double height) override {
    // The sizes are cut to whole numbers to keep the log short: 300.0 by 140.0 is logged as
    // "300x140".
    calls.push_back("size " + std::string(w) + " " + std::to_string(int(width)) + "x" +
                    std::to_string(int(height)));
  }
  void drag_window(std::string_view w, int clicks) override {
    calls.push_back("drag " + std::string(w) + " " + std::to_string(clicks));
  }
  // Draws the orb of the bubble only.
  bool show_orb(std::string_view w, bool shown) override {
    // The call is logged for every window, even where nothing is drawn; the result reaches the
    // page as `drawn`.
    calls.push_back("orb " + std::string(w) + (shown ? " shown" : " hidden"));
    return w == "bubble";
  }
  void announce(std::string_view w, std::string_view text, bool urgent) override {
    calls.push_back("say " + std::string(w) + (urgent ? " urgently: " : ": ") + std::string(text));
  }
  Status open_external(const std::string& address) override {
    // Logged before the result is known, so an attempt that fails leaves a line too.
    calls.push_back("open " + address);
    return open_result;
  }
  Status run_on_main(std::function<void()> fn) override {
    // On the main thread the work is done before this returns, and the lock is not held meanwhile,
    // so the work may call run_on_main again without a deadlock.
    if (std::this_thread::get_id() == main_) {
      fn();
      return {};
    }
    std::lock_guard lock(mutex_);
    // Looked at under the lock that guards the queue. The caller gets the failure, and the
    // function is dropped without being run.
    if (loop_ended) return fail("the event loop is no longer running");
    posted_.push_back(std::move(fn));
    return {};
  }

  // Runs posted work on this (the main) thread until `done` or the time is up.
  template <typename Pred>
  bool run_posted_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // A steady clock, so that a change of the system time can neither shorten nor stretch the
    // limit.
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before each piece of work, so it may hold at once, and whatever is
    // still queued then stays for the next call. It runs on the main thread and may read what the
    // replies wrote there.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::function<void()> fn;
      {
        // The lock covers only the taking of one item. The item runs after the release, so it can
        // post more work and pool threads are not held up.
        std::lock_guard lock(mutex_);
        if (!posted_.empty()) {
          fn = std::move(posted_.front());
          posted_.pop_front();
        }
      }
      // An empty queue means the pool is still busy; the short sleep keeps the wait from using a
      // whole core.
      if (fn)
        fn();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  // Taken when the host is constructed, so the host has to be created on the thread that plays the
  // main one.
  std::thread::id main_ = std::this_thread::get_id();
  // Guards the queue, which pool threads fill while the main thread empties it. `calls` has no
  // lock because it is used on the main thread only.
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

// The build's own origin: each webview serves the pages at its own.
const std::string kOwnPage = std::string(kPageOrigin) + "/login.html";

// Answers collected per message, in the order they arrive.
struct Answers {
  std::vector<std::string> got;
  // The reply keeps a pointer to this object, so the object must stay where it is until the last
  // answer has come.
  Bridge::Reply reply() {
    return [this](const std::string& envelope) { got.push_back(envelope); };
  }
};

// A row of each kind, then the page services, as in the host's table.
std::vector<Command> test_commands(std::atomic<int>& pool_runs, std::thread::id main) {
  std::vector<Command> commands{
      {"echo",
       CommandThread::main,
       {"text"},
       [](const CommandCall& c) -> CommandAnswer {
         // The window's label is put in front to show that the handler learns who called: "hi"
         // from the login window gives "login:hi".
         return Json(std::string(c.window) + ":" + c.args[0]);
       }},
      {"refuse",
       CommandThread::main,
       {},
       [](const CommandCall&) -> CommandAnswer { return fail("Отказ"); }},
      {"explode",
       CommandThread::main,
       {},
       [](const CommandCall&) -> CommandAnswer { throw std::runtime_error("boom"); }},
      {"login",
       CommandThread::pool,
       {"email", "password"},
       [&pool_runs, main](const CommandCall& c) -> CommandAnswer {
         // A wrong thread is reported through the answer itself, so the comparison with the
         // expected "T:..." text fails in the test.
         if (std::this_thread::get_id() == main) return fail("ran on the main thread");
         // Several pool threads may get here at the same time, hence the atomic counter.
         ++pool_runs;
         return Json("T:" + c.args[0]);
       }},
  };
  for (Command& row : page_service_commands()) commands.push_back(std::move(row));
  return commands;
}

TEST(BridgeProtocol, MessagesAndTheirAnswers) {
  // The host and the counter are declared before the bridge that refers to them, so they are
  // destroyed after it.
  RecordingHost host;
  std::atomic<int> pool_runs{0};
  Bridge bridge(host, test_commands(pool_runs, std::this_thread::get_id()));
  struct Row {
    const char* window;
    std::string source;
    std::string message;
    const char* answer;
  };
  // One answer serves text that is not JSON, JSON that is not an object, a missing or unknown
  // kind, and a command that is not a string. "console" falls under it here because this bridge is
  // made without dev_console.
  const char* malformed = R"({"error":"malformed bridge message","ok":false})";
  // The order of the rows matters, as the host's log is compared as a whole after the loop. The
  // source is checked before the message is parsed: "not json" from a page without an address gets
  // the "not available" answer, not "malformed". The text of 4097 letters is one byte over the
  // limit of announce.
  const Row rows[] = {
      {"login", kOwnPage, R"({"kind":"invoke","command":"echo","args":{"text":"hi"}})",
       R"({"ok":true,"value":"login:hi"})"},
      {"bubble", std::string(kPageOrigin) + "/bubble.html?x#y",
       R"({"kind":"invoke","command":"echo","args":{"text":"","extra":1}})",
       R"({"ok":true,"value":"bubble:"})"},
      {"login", kOwnPage, R"({"kind":"invoke","command":"echo"})",
       R"({"error":"invalid args `text` for command `echo`: command echo missing required key text","ok":false})"},
      {"login", kOwnPage, R"({"kind":"invoke","command":"echo","args":{"text":1}})",
       R"({"error":"invalid args `text` for command `echo`: invalid type: integer `1`, expected a string","ok":false})"},
      {"login", kOwnPage, R"({"kind":"invoke","command":"refuse","args":{}})",
       R"({"error":"Отказ","ok":false})"},
      {"login", kOwnPage, R"({"kind":"invoke","command":"explode"})",
       R"({"error":"bridge failure: boom","ok":false})"},
      {"login", kOwnPage, R"({"kind":"invoke","command":"nope","args":{}})",
       R"({"error":"Command nope not found","ok":false})"},
      {"login", kOwnPage, R"({"kind":"invoke","command":"Echo","args":{"text":"a"}})",
       R"({"error":"Command Echo not found","ok":false})"},
      {"login", kOwnPage, "not json", malformed},
      {"login", kOwnPage, "[]", malformed},
      {"login", kOwnPage, R"({"command":"echo"})", malformed},
      {"login", kOwnPage, R"({"kind":5})", malformed},
      {"login", kOwnPage, R"({"kind":"listen","event":"hotkey-pressed"})", malformed},
      {"login", kOwnPage, R"({"kind":"invoke","command":7})", malformed},
      {"login", kOwnPage, R"({"kind":"console","text":"dev builds only"})", malformed},
      {"login", kOwnPage, R"({"kind":"emit","event":"bad name"})",
       R"({"error":"invalid event name","ok":false})"},
      {"login", kOwnPage, R"({"kind":"emit"})", R"({"error":"invalid event name","ok":false})"},
      // Foreign pages: another host, a look-alike prefix, a web page, none.
      {"login", "dorvex://elsewhere/login.html",
       R"({"kind":"invoke","command":"echo","args":{"text":"x"}})",
       R"({"error":"hostBridge is not available to this page","ok":false})"},
      {"login", std::string(kPageOrigin) + ".evil/", R"({"kind":"drag","clicks":1})",
       R"({"error":"hostBridge is not available to this page","ok":false})"},
      {"login", "https://dorvex.ru/", R"({"kind":"invoke","command":"nope"})",
       R"({"error":"hostBridge is not available to this page","ok":false})"},
      {"login", "", "not json",
       R"({"error":"hostBridge is not available to this page","ok":false})"},
      // The page services, acting on the calling window.
      {"bubble", kOwnPage,
       R"({"kind":"invoke","command":"set_window_size","args":{"width":300,"height":140}})",
       R"({"ok":true,"value":null})"},
      {"bubble", kOwnPage, R"({"kind":"invoke","command":"set_window_size","args":{"width":300}})",
       R"({"error":"invalid args `height` for command `set_window_size`: expected a number of logical pixels","ok":false})"},
      {"bubble", kOwnPage,
       R"({"kind":"invoke","command":"set_window_size","args":{"width":0,"height":140}})",
       R"({"error":"invalid args `width` for command `set_window_size`: expected a number of logical pixels","ok":false})"},
      {"bubble", kOwnPage, R"({"kind":"invoke","command":"show_orb","args":{"shown":true}})",
       R"({"ok":true,"value":{"drawn":true}})"},
      {"login", kOwnPage, R"({"kind":"invoke","command":"show_orb","args":{"shown":false}})",
       R"({"ok":true,"value":{"drawn":false}})"},
      {"bubble", kOwnPage, R"({"kind":"invoke","command":"show_orb","args":{"shown":1}})",
       R"({"error":"invalid args `shown` for command `show_orb`: expected true or false","ok":false})"},
      {"bubble", kOwnPage, R"({"kind":"invoke","command":"show_orb"})",
       R"({"error":"invalid args `shown` for command `show_orb`: expected true or false","ok":false})"},
      {"bubble", kOwnPage,
       R"({"kind":"invoke","command":"announce","args":{"text":"Запись началась"}})",
       R"({"ok":true,"value":null})"},
      {"bubble", kOwnPage,
       R"({"kind":"invoke","command":"announce","args":{"text":"Нет связи с сервисом","urgent":true}})",
       R"({"ok":true,"value":null})"},
      {"bubble", kOwnPage, R"({"kind":"invoke","command":"announce","args":{"text":""}})",
       R"({"error":"invalid args `text` for command `announce`: expected 1 to 4096 bytes","ok":false})"},
      {"bubble", kOwnPage,
       R"({"kind":"invoke","command":"announce","args":{"text":")" + std::string(4097, 'a') +
           R"("}})",
       R"({"error":"invalid args `text` for command `announce`: expected 1 to 4096 bytes","ok":false})"},
      {"bubble", kOwnPage, R"({"kind":"invoke","command":"announce","args":{"urgent":true}})",
       R"({"error":"invalid args `text` for command `announce`: expected a string","ok":false})"},
      {"login", kOwnPage,
       R"({"kind":"invoke","command":"open_external","args":{"path":"https://dorvex.ru/forgot-password"}})",
       R"({"ok":true,"value":null})"},
      {"login", kOwnPage,
       R"({"kind":"invoke","command":"open_external","args":{"path":"file:///etc/passwd"}})",
       R"({"error":"Not allowed to open the address file:///etc/passwd","ok":false})"},
      {"login", kOwnPage, R"({"kind":"invoke","command":"open_external","args":{}})",
       R"({"error":"invalid args `path` for command `open_external`: command open_external missing required key path","ok":false})"},
      {"login", kOwnPage, R"({"kind":"drag","clicks":2})", R"({"ok":true,"value":null})"},
      {"bubble", kOwnPage, R"({"kind":"drag","clicks":"1"})", R"({"ok":true,"value":null})"},
  };
  for (const Row& row : rows) {
    Answers answers;
    // No row gets as far as the pool, so each answer is there when the call returns and the queue
    // needs no pumping.
    bridge.handle_message(row.window, row.source, row.message, answers.reply());
    // Comparing with a list of one also proves that the message was answered exactly once.
    EXPECT_EQ(answers.got, std::vector<std::string>{row.answer}) << row.message;
  }
  // Only the accepted requests leave a line, in row order. A click count that is not a number
  // still drags the window but arrives as 0: the string "1" becomes "drag bubble 0".
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{
                "size bubble 300x140", "orb bubble shown", "orb login hidden",
                "say bubble: Запись началась", "say bubble urgently: Нет связи с сервисом",
                "open https://dorvex.ru/forgot-password", "drag login 2", "drag bubble 0"}))
      << "refused and ill-formed requests do nothing";
  // The "login" row of the table counts its runs, and no message above asks for it.
  EXPECT_EQ(pool_runs, 0);

  // A failure of the system's opener is the answer's text.
  host.open_result = fail("no handler for https");
  Answers answers;
  // The address passes the check, so the failure can only come from the host, and its text reaches
  // the page unchanged.
  bridge.handle_message(
      "login", kOwnPage,
      R"({"kind":"invoke","command":"open_external","args":{"path":"https://dorvex.ru/x"}})",
      answers.reply());
  EXPECT_EQ(answers.got,
            std::vector<std::string>{R"({"error":"no handler for https","ok":false})"});
}

TEST(BridgeProtocol, ConsoleLinesInDevBuilds) {
  RecordingHost host;
  std::atomic<int> pool_runs{0};
  // The last argument turns on the "console" kind, which the test above sees refused as malformed.
  Bridge bridge(host, test_commands(pool_runs, std::this_thread::get_id()), /*dev_console=*/true);
  Answers answers;
  // Capturing has to start before the messages are handled; GetCapturedStderr below ends it and
  // hands over the text.
  testing::internal::CaptureStderr();
  bridge.handle_message("bubble", kOwnPage, R"({"kind":"console","text":"[Dorvex] hi"})",
                        answers.reply());
  // The stream's address carries the access token: a line naming it keeps the token out.
  bridge.handle_message(
      "bubble", kOwnPage,
      R"({"kind":"console","text":"failed: ws://127.0.0.1:8765/v1/stream?token=abc.def&lang=ru"})",
      answers.reply());
  // Only the token's value is replaced, up to the next `&`: "token=abc.def&lang=ru" becomes
  // "token=…&lang=ru". Each message ends with a line break.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Dorvex] hi\nfailed: ws://127.0.0.1:8765/v1/stream?token=…&lang=ru\n");
  EXPECT_EQ(answers.got, std::vector<std::string>(2, R"({"ok":true,"value":null})"));
}

TEST(BridgeProtocol, PoolCommandsAnswerLaterOnTheMainThread) {
  RecordingHost host;
  std::atomic<int> pool_runs{0};
  const auto main = std::this_thread::get_id();
  Bridge bridge(host, test_commands(pool_runs, main));
  // Needs no lock although the commands run on the pool: the replies come on the main thread,
  // which the check of `answered_on` confirms.
  std::vector<std::string> got;
  std::vector<std::thread::id> answered_on;
  for (int i = 0; i < 20; ++i)
    bridge.handle_message("login", kOwnPage,
                          R"({"kind":"invoke","command":"login","args":{"email":"u)" +
                              std::to_string(i) + R"(","password":"p"}})",
                          [&](const std::string& envelope) {
                            got.push_back(envelope);
                            answered_on.push_back(std::this_thread::get_id());
                          });
  // Argument decoding happens in the task too: its failure also comes later.
  bridge.handle_message("login", kOwnPage, R"({"kind":"invoke","command":"login","args":{}})",
                        [&](const std::string& envelope) {
                          got.push_back(envelope);
                          answered_on.push_back(std::this_thread::get_id());
                        });
  // This does not depend on timing: a command that has already finished still has its answer
  // waiting in the host's queue, and nothing has run that queue yet.
  EXPECT_TRUE(got.empty()) << "the main thread does not wait for pool commands";
  // Twenty logins and the one request without arguments make 21 answers.
  ASSERT_TRUE(host.run_posted_until([&] { return got.size() == 21; }));
  // The request without arguments was answered but did not reach the handler, so the count stays
  // at 20.
  EXPECT_EQ(pool_runs, 20);
  for (auto id : answered_on) EXPECT_EQ(id, main);
  // The pool may finish in any order, so the answers are sorted before two of them are checked. An
  // envelope that starts with "error" sorts before those that start with "ok", which puts the one
  // failure first and "T:u0" right after it.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(
      got.front(),
      R"({"error":"invalid args `email` for command `login`: command login missing required key email","ok":false})");
  EXPECT_EQ(got[1], R"({"ok":true,"value":"T:u0"})");

  // Once the loop has ended, a late answer has nowhere to go and is dropped.
  host.loop_ended = true;
  bridge.handle_message(
      "login", kOwnPage,
      R"({"kind":"invoke","command":"login","args":{"email":"late","password":"p"}})",
      [&](const std::string& envelope) { got.push_back(envelope); });
  // There will be no answer to wait for, so the wait is for the handler's own count: 20 earlier
  // runs and this one.
  EXPECT_TRUE(host.run_posted_until([&] { return pool_runs == 21; }));
  EXPECT_EQ(got.size(), 21u);
}

TEST(BridgeProtocol, MainCommandsThatAnswerLater) {
  RecordingHost host;
  // Replies kept here outlive the handler's return, which lets the test answer later and in the
  // order it chooses.
  std::vector<CommandReply> held;
  std::vector<std::string> ran;
  // A handler of the kind that gets a reply to call instead of returning its answer. The text of
  // the request selects what it does: answer in place, throw, do both, or keep the reply for
  // later.
  auto hold = [&](const CommandCall& c, CommandReply answer) {
    ran.push_back(std::string(c.window) + ":" + c.args[0]);
    if (c.args[0] == "now") return answer(Json("in place"));
    if (c.args[0] == "throw") throw std::runtime_error("clipboard gone");
    if (c.args[0] == "answer, then throw") {
      // The request has its answer by now, so the exception that follows must not produce a second
      // one.
      answer(Json(nullptr));
      throw std::runtime_error("late");
    }
    held.push_back(std::move(answer));
  };
  // The ordinary handler is null in this row; the function in the last place is run instead.
  Bridge bridge(host, {{"paste", CommandThread::main, {"text"}, nullptr, hold}});

  Answers first, second;
  bridge.handle_message("bubble", kOwnPage,
                        R"({"kind":"invoke","command":"paste","args":{"text":"a"}})",
                        first.reply());
  bridge.handle_message("bubble", kOwnPage,
                        R"({"kind":"invoke","command":"paste","args":{"text":"b"}})",
                        second.reply());
  EXPECT_TRUE(first.got.empty() && second.got.empty()) << "no answer before the command gives one";
  // Both replies must be there before they are picked by index below.
  ASSERT_EQ(held.size(), 2u);
  // Answers come in the order the commands give them, each to its own request, once.
  held[1](fail("Буфер обмена занят"));
  // The first request is answered last, yet each answer lands with its own request, so replies are
  // not matched by arrival. The further call on the same reply has no effect: `first.got` keeps a
  // single entry.
  held[0](Json(nullptr));
  held[0](fail("a second answer"));
  EXPECT_EQ(first.got, std::vector<std::string>{R"({"ok":true,"value":null})"});
  EXPECT_EQ(second.got, std::vector<std::string>{R"({"error":"Буфер обмена занят","ok":false})"});

  struct Row {
    const char* message;
    const char* answer;
  };
  // All of these are settled before handle_message returns, whether by an answer, an exception or
  // a decoding error.
  const Row rows[] = {
      {R"({"kind":"invoke","command":"paste","args":{"text":"now"}})",
       R"({"ok":true,"value":"in place"})"},
      {R"({"kind":"invoke","command":"paste","args":{"text":"throw"}})",
       R"({"error":"bridge failure: clipboard gone","ok":false})"},
      {R"({"kind":"invoke","command":"paste","args":{"text":"answer, then throw"}})",
       R"({"ok":true,"value":null})"},
      // Arguments are decoded first: the handler does not run for a bad request.
      {R"({"kind":"invoke","command":"paste","args":{"text":1}})",
       R"({"error":"invalid args `text` for command `paste`: invalid type: integer `1`, expected a string","ok":false})"},
  };
  for (const Row& row : rows) {
    Answers answers;
    bridge.handle_message("bubble", kOwnPage, row.message, answers.reply());
    EXPECT_EQ(answers.got, std::vector<std::string>{row.answer}) << row.message;
  }
  // The handler notes each call before doing anything else, so the calls that threw are listed as
  // well.
  EXPECT_EQ(ran, (std::vector<std::string>{"bubble:a", "bubble:b", "bubble:now", "bubble:throw",
                                           "bubble:answer, then throw"}));
}

TEST(BridgeProtocol, EventsToPagesAndHostListeners) {
  RecordingHost host;
  std::atomic<int> pool_runs{0};
  const auto main = std::this_thread::get_id();
  Bridge bridge(host, test_commands(pool_runs, main));

  std::vector<std::string> heard;  // "payload@main" or "payload@pool"
  // Listeners write `heard` from the pool as well as from the main thread.
  std::mutex heard_mutex;
  auto listener = [&](const Json& payload) {
    // The pause makes a reply that did not wait for the listeners show up: it would arrive while
    // `heard` is still short.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(heard_mutex);
    heard.push_back(payload.dump() + (std::this_thread::get_id() == main ? "@main" : "@pool"));
  };
  bridge.listen("hotkey-pressed", listener);
  bridge.listen("login-success", listener);
  // The same listener is registered twice on purpose; both registrations count, so one emission is
  // heard twice.
  bridge.listen("login-success", listener);

  // From the host, on the main thread: every page, then every listener, in place.
  ASSERT_TRUE(bridge.emit("hotkey-pressed", "null"));
  // The test before `&&` makes the script do nothing on a page that has not defined the function.
  // The payload goes in as JSON text, which is also a valid script expression.
  const std::string delivery =
      R"(window.__dorvexDeliver && window.__dorvexDeliver("hotkey-pressed", null);)";
  // Nothing was pumped in between: an emission on the main thread is finished when emit returns.
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"script login: " + delivery, "script bubble: " + delivery}));
  EXPECT_EQ(heard, std::vector<std::string>{"null@main"});

  // From another thread the delivery is posted to the main thread.
  host.calls.clear();
  // After join() the emit has returned true, which means posted and not yet delivered, so the
  // host's log is still empty.
  std::thread([&] { EXPECT_TRUE(bridge.emit("hotkey-pressed", R"({"n":1})")); }).join();
  EXPECT_TRUE(host.calls.empty());
  ASSERT_TRUE(host.run_posted_until([&] { return host.calls.size() == 2; }));
  EXPECT_EQ(heard.back(), R"({"n":1}@main)");

  // Refused before anything is delivered.
  host.calls.clear();
  // A bad name and a payload that is not JSON both make emit fail. The payload is JSON text, so
  // "no payload" has to be written as "null"; an empty string does not parse.
  EXPECT_FALSE(bridge.emit("bad name", "null"));
  EXPECT_FALSE(bridge.emit("hotkey-pressed", "{not json"));
  EXPECT_FALSE(bridge.emit("hotkey-pressed", ""));
  EXPECT_TRUE(host.calls.empty());

  // From a page: the listeners run on the pool, one after another, and emit resolves after them.
  heard.clear();
  std::vector<std::string> got;
  bridge.handle_message("login", kOwnPage,
                        R"({"kind":"emit","event":"login-success","payload":{"token":"tok"}})",
                        [&](const std::string& envelope) {
                          // The lock is for reading the size of `heard`, which the pool's
                          // listeners change. The size at this moment tells how many of them were
                          // done when the page got its answer.
                          std::lock_guard lock(heard_mutex);
                          got.push_back(envelope + " after " + std::to_string(heard.size()));
                        });
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(host.run_posted_until([&] { return !got.empty(); }));
  // "after 2" means that both listeners had finished before the emission resolved.
  EXPECT_EQ(got, std::vector<std::string>{R"({"ok":true,"value":null} after 2)"});
  EXPECT_EQ(heard,
            (std::vector<std::string>{R"({"token":"tok"}@pool)", R"({"token":"tok"}@pool)"}));
  // No script was run, so not even the page that sent the event gets it back.
  EXPECT_TRUE(host.calls.empty()) << "a page's emission goes to the host only";

  // No payload is null; an event nobody listens to still resolves.
  heard.clear();
  got.clear();
  bridge.handle_message("login", kOwnPage, R"({"kind":"emit","event":"login-success"})",
                        [&](const std::string& e) { got.push_back(e); });
  bridge.handle_message("login", kOwnPage, R"({"kind":"emit","event":"nobody-listens"})",
                        [&](const std::string& e) { got.push_back(e); });
  ASSERT_TRUE(host.run_posted_until([&] { return got.size() == 2; }));
  // The emission resolves after its listeners, so with both answers in, `heard` is complete and
  // can be read without the lock. The event without listeners adds nothing to it.
  EXPECT_EQ(heard, (std::vector<std::string>{"null@pool", "null@pool"}));
}

}  // namespace
}  // namespace dorvex
