#pragma once
// What every desktop host promises, written once and run against each: GtkHost in real WebKitGTK
// windows under a virtual display (gtk_host_test.cpp), WebView2Host over the stand-in runtime
// under Wine (webview2_host_test.cpp). A platform's driver plays the pages and the desktop; the
// cases speak only of the host: its windows, its pages, the bridge, the page policy, the
// permissions and its end.
//
// The waits are hang bounds: a driver's run_until gives up only after many seconds, so a loaded
// machine makes a case slower, never failing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/app_definition.h"
#include "host/desktop_host.h"
#include "host/page_policy.h"
#include "host/page_services.h"

namespace dorvex::contract {

// The client's own sign-in window and bubble: the first shown, its page gone while it is hidden;
// the second hidden, on top and never taking the focus.
inline std::span<const WindowDef> windows() { return std::span(window_table()).first(2); }

inline const std::string* page(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> pages{
      {"/login.html", "<!DOCTYPE html><title>login</title><p>login</p>"},
      {"/bubble.html", "<!DOCTYPE html><title>bubble</title><p>bubble</p>"},
  };
  auto found = pages.find(path);
  return found != pages.end() ? &found->second : nullptr;
}

inline std::string own_address(std::string_view path) {
  return std::string(kPageOrigin) + std::string(path);
}

// One line the desktop's accessibility layer was handed for a window.
struct Said {
  std::string text;
  bool urgent = false;
  friend bool operator==(const Said&, const Said&) = default;
};

// What a platform's test supplies: a default-constructible class with these members.
class Driver {
 public:
  virtual ~Driver() = default;
  // Creates the host over `options` and its windows, and waits until both pages have loaded.
  virtual DesktopHost& start(HostOptions options) = 0;
  // Runs the main loop until `done`, or until a bound only a hang reaches (false).
  virtual bool run_until(const std::function<bool()>& done) = 0;
  // The page of the window sends one bridge message; answers the envelope it got back.
  virtual Json page_sends(std::string_view label, const Json& message) = 0;
  // The page starts listening for `event`; then the payloads it heard, in order.
  virtual void page_listens(std::string_view label, std::string_view event) = 0;
  virtual std::vector<Json> page_heard(std::string_view label, std::string_view event) = 0;
  // The address of the page in the window now.
  virtual std::string page_address(std::string_view label) = 0;
  // Every address the window's view was let go to since its first page had loaded.
  virtual std::vector<std::string> page_history(std::string_view label) = 0;
  // The page sends its view to `address` itself (returning once the host has decided), or asks
  // a new window for it.
  virtual void page_navigates(std::string_view label, const std::string& address) = 0;
  virtual void page_opens_window(std::string_view label, const std::string& address) = 0;
  // The page of the window asks for `asked`: whether it got it.
  virtual bool page_granted(std::string_view label, Permission asked) = 0;
  virtual bool visible(std::string_view label) = 0;
  // The desktop closes the window.
  virtual void close(std::string_view label) = 0;
  // What the host had the desktop's screen reader say for the window, in order; and whether the
  // platform carries how urgent a line is.
  virtual std::vector<Said> desktop_heard(std::string_view label) = 0;
  virtual bool tells_urgency() const = 0;
};

template <typename D>
class HostContract : public ::testing::Test {
 protected:
  // The commands the pages invoke here: one on the pool, one on the main thread; both answer
  // the text they got and the calling window.
  DesktopHost& start() {
    HostOptions o;
    o.windows = windows();
    o.serve_page = page;
    o.profile_dir = profile;
    o.cache_dir = profile + "-cache";
    auto echo = [this](const CommandCall& call) -> CommandAnswer {
      const bool on_main = std::this_thread::get_id() == main_thread;
      std::lock_guard lock(mutex);
      calls.push_back(std::string(call.window) + ":" + call.args[0] +
                      (on_main ? "@main" : "@pool"));
      return Json(call.args[0]);
    };
    o.commands = {{"echo", CommandThread::pool, {"text"}, echo},
                  {"echo_main", CommandThread::main, {"text"}, echo}};
    for (Command& row : page_service_commands()) o.commands.push_back(std::move(row));
    o.open_external = [this](const std::string& address) -> Status {
      opened.push_back(address);
      return {};
    };
    o.on_ready = [this](const Status& status) { ready.push_back(status); };
    o.last_window_closed = [this] { ++last_window_closed; };
    return driver.start(std::move(o));
  }

  static Json invoke(std::string_view command, Json args) {
    return {{"kind", "invoke"}, {"command", command}, {"args", std::move(args)}};
  }

  D driver;
  std::string profile = D::profile_folder();
  std::thread::id main_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> opened;
  std::vector<Status> ready;
  int last_window_closed = 0;
};

TYPED_TEST_SUITE_P(HostContract);

TYPED_TEST_P(HostContract, WindowsFromTheTableAndTheirWorkFromAnyThread) {
  DesktopHost& host = this->start();
  auto& d = this->driver;
  ASSERT_EQ(this->ready.size(), 1u);
  EXPECT_TRUE(this->ready[0]) << "ready once, without a failure";
  EXPECT_EQ(host.window_labels(), (std::vector<std::string>{"login", "bubble"}));
  EXPECT_TRUE(d.visible("login"));
  EXPECT_FALSE(d.visible("bubble"));
  EXPECT_EQ(d.page_address("login"), own_address("/login.html"));
  EXPECT_EQ(d.page_address("bubble"), own_address("/bubble.html"));

  // On the main thread a missing window is a failure, and has no monitor.
  EXPECT_FALSE(host.show_window("settings"));
  EXPECT_FALSE(host.has_window("settings"));
  EXPECT_EQ(host.current_monitor("settings").value(), std::nullopt);
  const auto monitor_here = host.current_monitor("bubble");
  ASSERT_TRUE(monitor_here && monitor_here.value());

  // From a worker the questions wait for the main thread's answer and the work is posted.
  std::atomic<bool> done{false};
  bool has_bubble = false, has_settings = true;
  Result<std::optional<MonitorSize>> monitor = fail("not asked");
  Status shown = fail("not asked");
  std::thread worker([&] {
    has_bubble = host.has_window("bubble");
    has_settings = host.has_window("settings");
    monitor = host.current_monitor("bubble");
    shown = host.show_window("bubble");
    done = true;
  });
  ASSERT_TRUE(d.run_until([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(has_bubble);
  EXPECT_FALSE(has_settings);
  ASSERT_TRUE(monitor && monitor.value());
  EXPECT_EQ(monitor.value()->width, monitor_here.value()->width);
  EXPECT_EQ(monitor.value()->height, monitor_here.value()->height);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(d.run_until([&] { return d.visible("bubble"); }));
}

// The sign-in page goes while its window is hidden and comes back with it; the bubble keeps its.
TYPED_TEST_P(HostContract, PagesAreServedAndTheSignInPageIsReleasedWhileHidden) {
  DesktopHost& host = this->start();
  auto& d = this->driver;
  ASSERT_TRUE(host.show_window("bubble"));
  ASSERT_TRUE(host.hide_window("bubble"));
  EXPECT_FALSE(d.visible("bubble"));
  ASSERT_TRUE(host.hide_window("login"));
  EXPECT_FALSE(d.visible("login"));
  EXPECT_TRUE(d.run_until([&] { return d.page_address("login") == "about:blank"; }));
  EXPECT_EQ(d.page_address("bubble"), own_address("/bubble.html"));

  ASSERT_TRUE(host.show_window("login"));
  EXPECT_TRUE(d.visible("login"));
  EXPECT_TRUE(d.run_until([&] { return d.page_address("login") == own_address("/login.html"); }));
  EXPECT_EQ(d.page_sends("login", this->invoke("echo", {{"text", "back"}})),
            (Json{{"ok", true}, {"value", "back"}}))
      << "the page that came back has its bridge";
}

TYPED_TEST_P(HostContract, TheBridgeRunsCommandsWhereTheirRowSaysAndAnswersTheAskingPage) {
  this->start();
  auto& d = this->driver;
  const std::pair<Json, Json> rows[] = {
      {this->invoke("echo", {{"text", "Привет, мир 😀"}}),
       {{"ok", true}, {"value", "Привет, мир 😀"}}},
      {this->invoke("echo_main", {{"text", "x"}}), {{"ok", true}, {"value", "x"}}},
      {this->invoke("echo", {{"text", 5}}),
       {{"ok", false},
        {"error",
         "invalid args `text` for command `echo`: invalid type: integer `5`, expected a string"}}},
      {this->invoke("nope", Json::object()), {{"ok", false}, {"error", "Command nope not found"}}},
      {Json{{"kind", "unknown"}}, {{"ok", false}, {"error", "malformed bridge message"}}},
  };
  for (const auto& [message, expected] : rows)
    EXPECT_EQ(d.page_sends("bubble", message), expected) << message.dump();
  std::lock_guard lock(this->mutex);
  EXPECT_EQ(this->calls, (std::vector<std::string>{"bubble:Привет, мир 😀@pool", "bubble:x@main"}));
}

TYPED_TEST_P(HostContract, EventsReachThePagesAndTheHostsListenersBothWays) {
  DesktopHost& host = this->start();
  auto& d = this->driver;
  for (const char* label : {"login", "bubble"}) d.page_listens(label, "hotkey-pressed");
  std::vector<std::string> heard;  // on the main thread only
  host.listen("hotkey-pressed", [&](const Json& payload) {
    heard.push_back(payload.dump() +
                    (std::this_thread::get_id() == this->main_thread ? "@main" : "@pool"));
  });
  ASSERT_TRUE(host.emit("hotkey-pressed", R"({"at":1})"));
  EXPECT_FALSE(host.emit("bad name", "null"));
  EXPECT_FALSE(host.emit("hotkey-pressed", "{not json"));
  std::thread([&] { EXPECT_TRUE(host.emit("hotkey-pressed", "2")); }).join();
  for (const char* label : {"login", "bubble"}) {
    EXPECT_TRUE(d.run_until([&] { return d.page_heard(label, "hotkey-pressed").size() == 2; }))
        << label;
    EXPECT_EQ(d.page_heard(label, "hotkey-pressed"), (std::vector<Json>{{{"at", 1}}, 2}));
  }
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"at":1}@main)", "2@main"}));

  // A page's emission runs the host's listeners on the pool, and is answered once they returned.
  std::atomic<bool> returned{false};
  host.listen("login-success", [&](const Json& payload) {
    EXPECT_NE(std::this_thread::get_id(), this->main_thread);
    EXPECT_EQ(payload, (Json{{"token", "tok"}}));
    returned = true;
  });
  EXPECT_EQ(
      d.page_sends("login",
                   {{"kind", "emit"}, {"event", "login-success"}, {"payload", {{"token", "tok"}}}}),
      (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(returned) << "answered before the listener returned";
}

TYPED_TEST_P(HostContract, PagesStayOnTheirOriginAndNewWindowsOpenOutside) {
  this->start();
  auto& d = this->driver;
  // Our own scheme at another host: a page the host could serve, from another origin.
  std::string foreign(kPageOrigin);
  foreign.replace(foreign.find("localhost"), 9, "elsewhere");
  d.page_navigates("login", foreign + "/bubble.html");
  d.page_navigates("login", own_address("/login.html?again"));
  EXPECT_TRUE(
      d.run_until([&] { return d.page_address("login") == own_address("/login.html?again"); }));
  EXPECT_EQ(d.page_history("login"), (std::vector<std::string>{own_address("/login.html?again")}))
      << "only the own origin";

  // A page never gets a window: a web address goes to the default browser, others nowhere.
  d.page_opens_window("bubble", own_address("/login.html"));
  d.page_opens_window("bubble", "file:///etc/passwd");
  d.page_opens_window("bubble", "https://dorvex.ru/forgot-password");
  EXPECT_TRUE(d.run_until([&] { return !this->opened.empty(); }));
  EXPECT_EQ(this->opened, (std::vector<std::string>{"https://dorvex.ru/forgot-password"}));
  EXPECT_EQ(this->driver.page_address("bubble"), own_address("/bubble.html"));
}

TYPED_TEST_P(HostContract, OwnPagesGetTheMicrophoneAndNothingElse) {
  DesktopHost& host = this->start();
  auto& d = this->driver;
  // As when the user dictates: the bubble is on screen.
  ASSERT_TRUE(host.show_window("bubble"));
  EXPECT_TRUE(d.page_granted("bubble", Permission::microphone));
  EXPECT_FALSE(d.page_granted("bubble", Permission::camera));
}

// The last window gone, the host says so once; once the loop has ended nothing more is posted.
TYPED_TEST_P(HostContract, TheHostEndsWithItsLastWindowAndItsLoop) {
  DesktopHost& host = this->start();
  auto& d = this->driver;
  d.close("bubble");
  EXPECT_EQ(host.window_labels(), (std::vector<std::string>{"login"}));
  EXPECT_FALSE(host.has_window("bubble"));
  EXPECT_EQ(this->last_window_closed, 0);
  d.close("login");
  EXPECT_TRUE(host.window_labels().empty());
  EXPECT_EQ(this->last_window_closed, 1);

  host.loop_ended();
  Status posted;
  std::thread([&] { posted = host.emit("hotkey-pressed", "null"); }).join();
  EXPECT_FALSE(posted) << "nothing is posted once the loop has ended";
}

// A page's words are said through the desktop for its own window, each once, failures urgently
// where the platform can say so.
TYPED_TEST_P(HostContract, APagesWordsAreSaidThroughTheDesktopForItsWindow) {
  DesktopHost& host = this->start();
  auto& d = this->driver;
  EXPECT_TRUE(host.features().announces);
  const Json done = {{"ok", true}, {"value", nullptr}};
  EXPECT_EQ(d.page_sends("bubble", this->invoke("announce", {{"text", "Запись началась"}})), done);
  EXPECT_EQ(d.page_sends("bubble", this->invoke("announce", {{"text", "Нет связи с сервисом"},
                                                             {"urgent", true}})),
            done);
  EXPECT_EQ(
      d.desktop_heard("bubble"),
      (std::vector<Said>{{"Запись началась", false}, {"Нет связи с сервисом", d.tells_urgency()}}));
  EXPECT_TRUE(d.desktop_heard("login").empty());
}

REGISTER_TYPED_TEST_SUITE_P(HostContract, WindowsFromTheTableAndTheirWorkFromAnyThread,
                            PagesAreServedAndTheSignInPageIsReleasedWhileHidden,
                            TheBridgeRunsCommandsWhereTheirRowSaysAndAnswersTheAskingPage,
                            EventsReachThePagesAndTheHostsListenersBothWays,
                            PagesStayOnTheirOriginAndNewWindowsOpenOutside,
                            OwnPagesGetTheMicrophoneAndNothingElse,
                            TheHostEndsWithItsLastWindowAndItsLoop,
                            APagesWordsAreSaidThroughTheDesktopForItsWindow);

}  // namespace dorvex::contract
