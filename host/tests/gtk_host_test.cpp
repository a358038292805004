// The Linux host in real WebKitGTK windows under a virtual display: pages served from the
// client's own scheme talk to the host through hostBridge.
#include "host/commands.h"
#include "host/page_services.h"
#include "host/platform/linux/gtk_host.h"
#include "host/platform/linux/orb_painter.h"
#include "host/platform/linux/startup_environment.h"
#include "host/tests/host_contract.h"
#include "host/window_switch.h"
#include "test_support/glib_loop.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <atomic>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dorvex {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string, std::less<>>& test_pages() {
  static const std::map<std::string, std::string, std::less<>> pages{
      {"/index.html", "<!DOCTYPE html><title>index</title><p>index</p>"},
      {"/a.html",
       "<!DOCTYPE html><title>a</title><div id=bar data-drag-region><b id=child>x</b></div>"
       "<script>window.seen = typeof hostBridge;"
       "window.seenFeatures = window.hostBridge && hostBridge.features;</script>"},
      {"/b.html", "<!DOCTYPE html><title>b</title><p>b</p>"},
      {"/bubble.html", *serve_page("/bubble.html")},
  };
  return pages;
}

// One folder per process, removed when the process ends.
const std::string& temp_dir() {
  static const struct Dir {
    std::string path = fs::temp_directory_path() / ("dorvex-host-test-" + std::to_string(getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } dir;
  return dir.path;
}

// How long a wait may take before the host counts as hung: a loaded machine is slower, never
// failing; the cases wait for what they look for, not for a time.
constexpr std::chrono::milliseconds kHang = std::chrono::seconds(60);

// Runs the main loop until `done` or the time is up.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kHang) {
  return test::run_loop_until(done, limit);
}

// Every event the X server holds for this process, handled: what another client (xdotool) did
// before it ended reaches the windows before this returns.
void settle_x() {
  gdk_display_sync(gdk_display_get_default());
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Runs `body` as an async function in the page and answers JSON.stringify of its result,
// "throw:" followed by JSON.stringify of what it threw, or "timeout" when no answer came in time.
// The call's state is shared with the callback: a call still in flight when the page navigates
// may be answered long after we gave up on it.
std::string run_js(WebKitWebView* view, const std::string& body,
                   std::chrono::milliseconds limit = kHang) {
  struct Call {
    bool done = false;
    std::string out;
  };
  auto call = std::make_shared<Call>();
  std::string wrapped =
      "try { return JSON.stringify(await (async () => {" + body +
      "})()); } catch (e) { return 'throw:' + JSON.stringify(typeof e === 'string' ? e : "
      "'non-string ' + String(e)); }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Call>> owner(static_cast<std::shared_ptr<Call>*>(data));
        Call& c = **owner;
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                            res, &error);
        if (v) {
          char* s = jsc_value_to_string(v);
          c.out = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          c.out = std::string("js-error:") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        c.done = true;
      },
      new std::shared_ptr<Call>(call));
  if (!spin_until([&] { return call->done; }, limit)) return "timeout";
  return call->out;
}

// The web processes this test process has started.
std::set<int> web_processes() {
  std::set<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && line.compare(open + 1, 15, "WebKitWebProces") == 0)
      found.insert(std::stoi(entry.path().filename()));
  }
  return found;
}

std::set<int> started_since(const std::set<int>& before) {
  std::set<int> now = web_processes(), fresh;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::inserter(fresh, fresh.begin()));
  return fresh;
}

bool wait_loaded(WebKitWebView* view) {
  return spin_until(
             [&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }) &&
         run_js(view, "return document.readyState") == "\"complete\"";
}

struct Fixture {
  UnavailablePaste unused_paste{"replaced by the recording handlers"};
  std::array<WindowDef, 2> windows{{
      {.label = "login",
       .page = "/a.html",
       .title = "A",
       .width = 300,
       .height = 200,
       .visible_at_start = true,
       .release_page_while_hidden = true},
      {.label = "bubble",
       .page = "/b.html",
       .title = "",
       .width = 64,
       .height = 140,
       .transparent = true,
       .taskbar_button = false,
       .visible_at_start = false,
       .focusable = false},
  }};
  std::mutex mutex;
  std::vector<std::string> commands;  // "name(args)" in arrival order
  std::vector<std::string> opened;
  std::shared_ptr<GtkHost> host;

  explicit Fixture(std::string profile = temp_dir(), bool confine = true,
                   std::string_view second_page = {}, bool unmanaged_overlays = false) {
    if (!second_page.empty()) windows[1].page = second_page;
    // As the client's table has it: a bubble on top that never takes the focus.
    windows[1].always_on_top = unmanaged_overlays;
    HostOptions o;
    o.windows = windows;
    o.unmanaged_overlays = unmanaged_overlays;
    o.serve_page = [](std::string_view path) -> const std::string* {
      const auto& pages = test_pages();
      auto served =
          resolve_page_path(path, [&](const std::string& p) { return pages.contains(p); });
      return served ? &pages.find(*served)->second : nullptr;
    };
    o.profile_dir = profile + "/data";
    o.cache_dir = profile + "/cache";
    o.confine_navigation = confine;
    o.software_rendering = !gpu_render_node_present();  // as the client paints on this machine
    // The host's real table, its own rows with recording handlers (each row's name, thread and
    // arguments); the page services act on this host as they are.
    std::set<std::string_view> page_services;
    for (const Command& c : page_service_commands()) page_services.insert(c.name);
    for (Command c : host_commands(std::make_shared<AppHandle>(), unused_paste)) {
      if (page_services.contains(c.name)) {
        o.commands.push_back(std::move(c));
        continue;
      }
      auto record = [this, name = c.name](const CommandCall& call) {
        std::string line = std::string(name) + "(";
        for (auto& a : call.args) line += a + ";";
        line += ")";
        std::lock_guard lock(mutex);
        commands.push_back(line);
      };
      c.run = [record, name = c.name](const CommandCall& call) -> CommandAnswer {
        record(call);
        if (name == "api_login") return Json("T:" + call.args.at(0));
        if (name == "api_register") return fail("Пользователь уже существует");
        return Json(nullptr);
      };
      // Like the paste, which answers once the clipboard's owner has: later, from the main loop.
      if (c.run_later)
        c.run_later = [record](const CommandCall& call, CommandReply answer) {
          record(call);
          g_timeout_add_once(
              20,
              [](gpointer data) noexcept {
                std::unique_ptr<CommandReply> later(static_cast<CommandReply*>(data));
                (*later)(Json(nullptr));
              },
              new CommandReply(std::move(answer)));
        };
      o.commands.push_back(std::move(c));
    }
    o.open_external = [this](const std::string& a) -> Status {
      opened.push_back(a);
      return {};
    };
    o.last_window_closed = [] {};
    auto created = GtkHost::create(std::move(o));
    EXPECT_TRUE(created);
    host = created.value();
    EXPECT_TRUE(host->create_windows());
  }
  ~Fixture() {
    for (const char* label : {"login", "bubble"})
      if (GtkWidget* w = host->window(label)) gtk_widget_destroy(w);
    spin_until([] { return false; }, std::chrono::milliseconds(100));
  }
};

class GtkHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  }
};

TEST_F(GtkHostTest, CommandsAnswerValuesAndBareStringFailures) {
  Fixture f;
  WebKitWebView* a = f.host->view("login");
  ASSERT_TRUE(wait_loaded(a));
  EXPECT_EQ(run_js(a, "return window.seen"), "\"object\"")
      << "the bridge exists before the page's own scripts";
  EXPECT_EQ(run_js(a, "return [seenFeatures, Object.isFrozen(seenFeatures)]"),
            R"([{"drawsOrb":true,"needsCollectorNudge":true,"announces":true},true])")
      << "and with it what this host provides";
  EXPECT_EQ(run_js(a, "return typeof speechSynthesis"), "\"undefined\"")
      << "no page reaches the speech engine";

  const std::pair<const char*, const char*> rows[] = {
      {"return hostBridge.invoke('api_login', {email: 'a@b.c', password: 'p', extra: 1})",
       "\"T:a@b.c\""},
      {"return hostBridge.invoke('api_register', {email: 'a', password: 'p'})",
       "throw:\"Пользователь уже существует\""},
      {"return hostBridge.invoke('api_login', {})",
       "throw:\"invalid args `email` for command `api_login`: command api_login missing required "
       "key email\""},
      {"return hostBridge.invoke('api_login', {email: 5, password: 'p'})",
       "throw:\"invalid args `email` for command `api_login`: invalid type: integer `5`, expected "
       "a string\""},
      {"return hostBridge.invoke('api_login')",
       "throw:\"invalid args `email` for command `api_login`: command api_login missing required "
       "key email\""},
      {"return hostBridge.invoke('nope', {})", "throw:\"Command nope not found\""},
      {"return hostBridge.invoke('inject_text', {text: 'Привет,\\tмир\\n😀'})", "null"},
      {"return hostBridge.invoke('hide_login')", "null"},
      {"return hostBridge.invoke('open_external', {path: 'https://dorvex.ru/forgot-password'})",
       "null"},
      {"return hostBridge.invoke('open_external', {path: 'file:///etc/passwd'})",
       "throw:\"Not allowed to open the address file:///etc/passwd\""},
      {"return hostBridge.invoke('set_window_size', {width: 'wide', height: 140})",
       "throw:\"invalid args `width` for command `set_window_size`: expected a number of logical "
       "pixels\""},
      {"return hostBridge.listen('bad name', () => {})",
       "throw:\"invalid event name \\\"bad name\\\"\""},
  };
  for (auto [js, expected] : rows) EXPECT_EQ(run_js(a, js), expected) << js;
  EXPECT_EQ(f.commands, (std::vector<std::string>{"api_login(a@b.c;p;)", "api_register(a;p;)",
                                                  "inject_text(Привет,\tмир\n😀;)", "hide_login()"}))
      << "failed decodings never reach the body";
  EXPECT_EQ(f.opened, (std::vector<std::string>{"https://dorvex.ru/forgot-password"}));
}

TEST_F(GtkHostTest, SeveralPoolCommandsInFlightAtOnce) {
  Fixture f;
  WebKitWebView* a = f.host->view("login");
  ASSERT_TRUE(wait_loaded(a));
  auto out = run_js(a, R"(
    const all = [];
    for (let i = 0; i < 50; i++) all.push(hostBridge.invoke('api_login', {email: 'u' + i, password: 'p'}));
    return (await Promise.all(all)).join(','))");
  std::string expected = "\"";
  for (int i = 0; i < 50; ++i) expected += (i ? ",T:u" : "T:u") + std::to_string(i);
  EXPECT_EQ(out, expected + "\"");
}

TEST_F(GtkHostTest, EventsBothWays) {
  Fixture f;
  WebKitWebView* a = f.host->view("login");
  WebKitWebView* b = f.host->view("bubble");
  ASSERT_TRUE(wait_loaded(a));
  ASSERT_TRUE(wait_loaded(b));
  for (auto* v : {a, b})
    run_js(v,
           "window.got = []; await hostBridge.listen('hotkey-pressed', (e) => "
           "got.push(e.payload)); return 1");

  std::vector<std::string> host_heard;
  f.host->listen("hotkey-pressed", [&](const Json& p) { host_heard.push_back(p.dump()); });
  ASSERT_TRUE(f.host->emit("hotkey-pressed", "null"));
  ASSERT_TRUE(f.host->emit("hotkey-pressed", "null"));
  EXPECT_FALSE(f.host->emit("bad name", "null"));
  EXPECT_FALSE(f.host->emit("hotkey-pressed", "{not json"));
  for (auto* v : {a, b}) {
    ASSERT_TRUE(spin_until([&] { return run_js(v, "return got.length") == "2"; }));
    EXPECT_EQ(run_js(v, "return got"), "[null,null]");
  }
  EXPECT_EQ(host_heard, (std::vector<std::string>{"null", "null"}));

  // From another thread the emission is posted to the main loop.
  std::thread([&] { EXPECT_TRUE(f.host->emit("hotkey-pressed", "null")); }).join();
  EXPECT_TRUE(spin_until([&] { return run_js(b, "return got.length") == "3"; }));

  // A page's emission reaches host listeners on the pool; emit resolves after they returned.
  std::atomic<bool> listener_done{false};
  std::string payload;
  f.host->listen("login-success", [&](const Json& p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    payload = p.dump();
    listener_done = true;
  });
  EXPECT_EQ(run_js(a, "await hostBridge.emit('login-success', {token: 'tok'}); return 'resolved'"),
            "\"resolved\"");
  EXPECT_TRUE(listener_done) << "emit resolved before the listener returned";
  EXPECT_EQ(payload, R"({"token":"tok"})");
  EXPECT_EQ(run_js(a, "return hostBridge.emit('login success', null)"),
            "throw:\"invalid event name \\\"login success\\\"\"");
}

TEST_F(GtkHostTest, ForeignPagesGetNoBridge) {
  // Our scheme at another host, and a data: page: neither is the page origin.
  Fixture f(temp_dir(), /*confine=*/false, "dorvex://elsewhere/b.html");
  WebKitWebView* other = f.host->view("bubble");
  ASSERT_TRUE(wait_loaded(other));
  EXPECT_EQ(run_js(other, "return typeof hostBridge"), "\"undefined\"");
  // Even posting to the channel directly is refused by the host.
  EXPECT_EQ(run_js(other, R"(
      const answer = JSON.parse(await window.webkit.messageHandlers.hostBridge.postMessage(
          {kind: 'invoke', command: 'api_login', args: {email: 'x', password: 'y'}}));
      return answer)"),
            R"({"error":"hostBridge is not available to this page","ok":false})");
  EXPECT_TRUE(f.commands.empty());

  // Nor does it get the microphone (WebKit's stand-in device; a hidden page is never asked).
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(other), TRUE);
  ASSERT_TRUE(f.host->show_window("bubble"));
  EXPECT_EQ(
      run_js(other,
             "try { await navigator.mediaDevices.getUserMedia({audio: true}); return 'got'; } "
             "catch (e) { return e.name; }"),
      "\"NotAllowedError\"");
}

TEST_F(GtkHostTest, NavigationStaysOnTheOwnOrigin) {
  Fixture f;
  WebKitWebView* a = f.host->view("login");
  ASSERT_TRUE(wait_loaded(a));
  std::vector<std::string> committed;  // every address the view loaded a page from
  g_signal_connect(
      a, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_COMMITTED)
          static_cast<std::vector<std::string>*>(data)->push_back(webkit_web_view_get_uri(view));
      }),
      &committed);
  // Navigations start after the call has answered, so no call is left waiting on a page that goes.
  EXPECT_EQ(
      run_js(a, "setTimeout(() => { location.href = 'dorvex://elsewhere/b.html'; }, 0); return 1"),
      "1");
  EXPECT_EQ(run_js(a, "window.open('https://dorvex.ru/dashboard'); return 1"), "1");
  EXPECT_TRUE(spin_until([&] { return !f.opened.empty(); }));
  EXPECT_EQ(f.opened, (std::vector<std::string>{"https://dorvex.ru/dashboard"}))
      << "a new window opens outside";
  // An allowed navigation after the refused one: once it has landed, the other was decided.
  EXPECT_EQ(run_js(a, "setTimeout(() => { location.href = '/a.html?again'; }, 0); return 1"), "1");
  EXPECT_TRUE(spin_until([&] {
    return std::string(webkit_web_view_get_uri(a)) == "dorvex://localhost/a.html?again";
  }));
  ASSERT_TRUE(wait_loaded(a));
  g_signal_handlers_disconnect_by_data(a, &committed);
  EXPECT_EQ(committed, (std::vector<std::string>{"dorvex://localhost/a.html?again"}))
      << "the page never left its origin";
  // A path outside the page table is not found: a 404 with a short text, not the index page.
  EXPECT_EQ(run_js(a, "const r = await fetch('/no/such/page'); return [r.status, await r.text()]"),
            "[404,\"Not found\"]");
  EXPECT_EQ(run_js(a, "return (await fetch('/b')).status"), "200");
}

TEST_F(GtkHostTest, WindowsFromTheTable) {
  Fixture f;
  GtkWidget* login = f.host->window("login");
  GtkWidget* bubble = f.host->window("bubble");
  EXPECT_TRUE(gtk_widget_get_visible(login));
  EXPECT_FALSE(gtk_widget_get_visible(bubble));
  EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(bubble)))
      << "the bubble never takes the focus";
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(bubble)));
  EXPECT_TRUE(f.host->has_window("bubble"));
  EXPECT_FALSE(f.host->has_window("nope"));

  WebKitWebView* b = f.host->view("bubble");
  ASSERT_TRUE(wait_loaded(b));
  ASSERT_TRUE(f.host->show_window("bubble"));
  run_js(b, "await hostBridge.invoke('set_window_size', {width: 300, height: 140}); return 1");
  ASSERT_TRUE(spin_until([&] {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(bubble), &w, &h);
    return w == 300 && h == 140;
  }));

  // From a worker thread, window operations are posted and the monitor query waits for the answer.
  Result<std::optional<MonitorSize>> monitor = fail("not asked");
  std::atomic<bool> answered{false};  // the worker's write of `monitor` happens before it is set
  std::thread worker([&] {
    monitor = f.host->current_monitor("bubble");
    answered = true;
  });
  spin_until([&] { return answered.load(); });
  worker.join();
  ASSERT_TRUE(monitor && monitor.value());
  EXPECT_EQ(monitor.value()->width, 1920);
  EXPECT_EQ(monitor.value()->height, 1080);
}

TEST_F(GtkHostTest, LoginSuccessSwitchesAndPlacesTheBubbleEveryTime) {
  Fixture f;
  AppHandle app(f.host);
  GtkWidget* bubble = f.host->window("bubble");
  auto position = [&] {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(bubble), &x, &y);
    return std::pair(x, y);
  };
  for (int round = 0; round < 2; ++round) {
    // The handler runs on a worker and waits for the main thread's monitor answer.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      on_login_success(app);
      done = true;
    });
    ASSERT_TRUE(spin_until([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(spin_until([&] { return position() == std::pair(928, 980); })) << "round " << round;
    EXPECT_FALSE(gtk_widget_get_visible(f.host->window("login")));
    EXPECT_TRUE(gtk_widget_get_visible(bubble));
    gtk_window_move(GTK_WINDOW(bubble), 10, 10);  // the user moves it away
    EXPECT_TRUE(spin_until([&] { return position() == std::pair(10, 10); }));
  }
}

// Where the window manager would not heed it (a wlroots compositor's XWayland), the bubble is
// override-redirect: placed, resized and dragged by the host alone. The virtual display has no
// window manager, so any move seen here is the host's own.
TEST_F(GtkHostTest, AnUnmanagedBubblePlacesResizesAndMovesItself) {
  Fixture f(temp_dir(), true, {}, true);
  EXPECT_EQ(gdk_window_get_window_type(gtk_widget_get_window(f.host->window("login"))),
            GDK_WINDOW_TOPLEVEL)
      << "the sign-in window stays managed";
  GtkWidget* bubble = f.host->window("bubble");
  GdkWindow* gdk_bubble = gtk_widget_get_window(bubble);
  EXPECT_EQ(gdk_window_get_window_type(gdk_bubble), GDK_WINDOW_TEMP) << "override-redirect";
  EXPECT_EQ(gdk_window_get_type_hint(gdk_bubble), GDK_WINDOW_TYPE_HINT_UTILITY)
      << "a type wlroots gives no focus on a click";
  auto box = [&] {
    int x = 0, y = 0;
    gdk_window_get_origin(gdk_bubble, &x, &y);
    return std::array{x, y, gdk_window_get_width(gdk_bubble), gdk_window_get_height(gdk_bubble)};
  };
  ASSERT_TRUE(wait_loaded(f.host->view("bubble")));
  AppHandle app(f.host);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    on_login_success(app);
    done = true;
  });
  ASSERT_TRUE(spin_until([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(spin_until([&] { return box() == std::array{928, 980, 64, 140}; }));
  f.host->set_window_size("bubble", 300, 140);
  EXPECT_TRUE(spin_until([&] {
    return box() == std::array{928, 980, 300, 140};
  })) << "it widens to the right of where the rule put it";
  f.host->set_window_size("bubble", 64, 140);
  EXPECT_TRUE(spin_until([&] { return box() == std::array{928, 980, 64, 140}; }));

  // A press on the bubble, a move that the page hands over, the pointer on, the button up.
  auto pointer = [](const std::string& args) {
    return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
  };
  bool pressed = false;
  g_signal_connect(f.host->view("bubble"), "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer seen) noexcept -> gboolean {
                     *static_cast<bool*>(seen) = true;
                     return FALSE;
                   }),
                   &pressed);
  ASSERT_TRUE(pointer("mousemove --sync 940 1000 mousedown 1"));
  // The move starts from the press the host saw, as the page's message follows it.
  ASSERT_TRUE(spin_until([&] { return pressed; }));
  g_signal_handlers_disconnect_by_data(f.host->view("bubble"), &pressed);
  f.host->drag_window("bubble", 1);
  ASSERT_TRUE(pointer("mousemove --sync 990 900"));
  EXPECT_TRUE(spin_until([&] {
    return box() == std::array{978, 880, 64, 140};
  })) << "it follows the pointer: "
      << box()[0] << "," << box()[1];
  ASSERT_TRUE(pointer("mouseup 1"));
  settle_x();
  ASSERT_TRUE(pointer("mousemove --sync 500 500"));
  settle_x();
  EXPECT_EQ(box(), (std::array{978, 880, 64, 140})) << "the move ends with the button";
}

// Storage: written in one window, read in the other, and after a restart of the host process.
TEST_F(GtkHostTest, LocalStorageIsSharedAndKept) {
  std::string profile = temp_dir() + "/storage";
  {
    Fixture f(profile);
    WebKitWebView* a = f.host->view("login");
    WebKitWebView* b = f.host->view("bubble");
    ASSERT_TRUE(wait_loaded(a));
    ASSERT_TRUE(wait_loaded(b));
    run_js(a, "localStorage.setItem('dorvex_token', 'tok+/='); return 1");
    EXPECT_TRUE(spin_until(
        [&] { return run_js(b, "return localStorage.getItem('dorvex_token')") == "\"tok+/=\""; }));
  }
  // A fresh process on the same profile folder.
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string cmd =
      self + " --gtest_filter=GtkHostTest.ReadStoredToken --gtest_also_run_disabled_tests";
  std::string env = "DORVEX_TEST_PROFILE=" + profile + " ";
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  const std::string log = temp_dir() + "/storage-reader.log";
  EXPECT_EQ(std::system((env + cmd + " >" + log + " 2>&1").c_str()), 0)
      << std::ifstream(log).rdbuf();
}

TEST_F(GtkHostTest, ReadStoredToken) {
  const char* profile = std::getenv("DORVEX_TEST_PROFILE");
  if (!profile) GTEST_SKIP() << "run by LocalStorageIsSharedAndKept";
  Fixture f(profile);
  WebKitWebView* b = f.host->view("bubble");
  ASSERT_TRUE(wait_loaded(b));
  EXPECT_EQ(run_js(b, "return localStorage.getItem('dorvex_token')"), "\"tok+/=\"");
}

// The sign-in page has nothing to do once it is hidden: it is unloaded, and comes back with its
// bridge and its storage when the window is shown again. Both pages live in one web process.
TEST_F(GtkHostTest, TheSignInPageIsReleasedWhileHiddenAndBothPagesShareOneWebProcess) {
  auto before = web_processes();
  Fixture f;
  WebKitWebView* a = f.host->view("login");
  WebKitWebView* b = f.host->view("bubble");
  ASSERT_TRUE(wait_loaded(a));
  ASSERT_TRUE(wait_loaded(b));
  EXPECT_EQ(started_since(before).size(), 1u);
  run_js(a, "localStorage.setItem('dorvex_email', 'a@b.ru'); return 1");

  ASSERT_TRUE(f.host->hide_window("login"));
  EXPECT_TRUE(spin_until([&] {
    const char* uri = webkit_web_view_get_uri(a);
    return uri && std::string(uri) == "about:blank" && !webkit_web_view_is_loading(a);
  }));
  EXPECT_FALSE(gtk_widget_get_visible(f.host->window("login")));
  EXPECT_EQ(run_js(b, "return document.title"), "\"b\"") << "the bubble keeps its page";

  ASSERT_TRUE(f.host->show_window("login"));
  ASSERT_TRUE(wait_loaded(a));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(a)), "dorvex://localhost/a.html");
  EXPECT_EQ(run_js(a, "return window.seen"), "\"object\"");
  EXPECT_EQ(run_js(a, "return localStorage.getItem('dorvex_email')"), "\"a@b.ru\"");
  EXPECT_EQ(started_since(before).size(), 1u) << "the page came back in the shared web process";
}

// A pixel of the bubble window as the X server holds it: red, green, blue, alpha.
std::array<int, 4> window_pixel(GtkWidget* window, int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), x, y, 1, 1);
  if (!shot) return {-1, -1, -1, -1};
  const guchar* p = gdk_pixbuf_read_pixels(shot);
  std::array<int, 4> rgba{p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(shot) ? p[3] : 255};
  g_object_unref(shot);
  return rgba;
}

// The orb on screen: its glyph's capsule near-white, its body above it opaque violet. (A window
// just mapped shows the X server's white until GTK paints it.)
bool orb_seen(GtkWidget* window) {
  auto [r, g, b, a] = window_pixel(window, 28, 27);
  auto [br, bg, bb, ba] = window_pixel(window, 28, 8);
  return r > 200 && g > 200 && b > 200 && a > 200 && ba == 255 && bb > br && br > bg && bb > 150;
}

// The host draws the bubble's orb from a slow timer, outside the page's animation frames, and
// only while someone can see it; the page's canvas stays empty.
TEST_F(GtkHostTest, TheHostDrawsTheOrbWhileItCanBeSeen) {
  Fixture f(temp_dir(), true, "/bubble.html");
  WebKitWebView* b = f.host->view("bubble");
  GtkWidget* bubble = f.host->window("bubble");
  ASSERT_TRUE(wait_loaded(b));
  ASSERT_TRUE(f.host->show_window("bubble"));
  ASSERT_TRUE(spin_until([&] { return f.host->orb_moving("bubble"); }));
  EXPECT_EQ(run_js(b,
                   "return orb.getContext('2d').getImageData(0, 0, 112, 112).data"
                   ".every((v) => v === 0)"),
            "true")
      << "the page's canvas is left empty";
  EXPECT_TRUE(spin_until([&] { return orb_seen(bubble); }));
  spin_until([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(run_js(b, "return frame"), "0") << "the page draws no frame of its own";

  ASSERT_TRUE(f.host->hide_window("bubble"));
  EXPECT_TRUE(spin_until([&] { return !f.host->orb_moving("bubble"); }))
      << "the orb rests while the bubble is hidden";
  ASSERT_TRUE(f.host->show_window("bubble"));
  EXPECT_TRUE(spin_until([&] { return f.host->orb_moving("bubble"); }));

  // A recording hides it; the idle bubble shows it again.
  EXPECT_EQ(run_js(b, "return await hostBridge.invoke('show_orb', {shown: false})"),
            "{\"drawn\":true}");
  EXPECT_FALSE(f.host->orb_moving("bubble"));
  EXPECT_TRUE(spin_until([&] { return window_pixel(bubble, 28, 27)[3] == 0; }))
      << "the orb's corner is empty";
  run_js(b, "return await hostBridge.invoke('show_orb', {shown: true})");
  EXPECT_TRUE(f.host->orb_moving("bubble"));
  EXPECT_TRUE(spin_until([&] { return orb_seen(bubble); }));

  // A page loaded anew has the host's orb hidden until it shows it again.
  webkit_web_view_reload(b);
  EXPECT_TRUE(spin_until([&] { return !f.host->orb_moving("bubble"); }));
  ASSERT_TRUE(wait_loaded(b));
  EXPECT_TRUE(spin_until([&] { return f.host->orb_moving("bubble"); }));
}

// With the desktop's animations off the host's orb stands still (shown, no timer) and the page
// hears of it as reduced motion, which stills its own motions.
TEST_F(GtkHostTest, WithAnimationsOffTheOrbStandsStill) {
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
  struct Restore {
    GtkSettings* settings;
    ~Restore() { g_object_set(settings, "gtk-enable-animations", TRUE, nullptr); }
  } restore{settings};
  Fixture f(temp_dir(), true, "/bubble.html");
  WebKitWebView* b = f.host->view("bubble");
  GtkWidget* bubble = f.host->window("bubble");
  ASSERT_TRUE(wait_loaded(b));
  ASSERT_TRUE(f.host->show_window("bubble"));
  EXPECT_TRUE(spin_until([&] { return orb_seen(bubble); }));
  EXPECT_FALSE(f.host->orb_moving("bubble"));
  EXPECT_EQ(run_js(b, "return matchMedia('(prefers-reduced-motion: reduce)').matches"), "true");
}

// Larger text on the desktop (GNOME's text scaling factor reaches GTK as Xft dots per inch):
// WebKitGTK zooms the pages by it, so the windows grow by as much and the pages keep the room
// they were made for, at the start and on a change.
TEST_F(GtkHostTest, WindowsGrowWithTheDesktopsTextScaling) {
  struct Row {
    int xft_dpi;
    double scale;
  };
  for (const Row& row : {Row{-1, 1}, Row{96 * 1024, 1}, Row{192 * 1024, 2}, Row{144 * 1024, 1.5},
                         Row{1, 0.5}, Row{96 * 1024 * 10, 4}})
    EXPECT_EQ(text_scale_of_xft_dpi(row.xft_dpi), row.scale) << row.xft_dpi;

  GtkSettings* settings = gtk_settings_get_default();
  gint before = -1;
  g_object_get(settings, "gtk-xft-dpi", &before, nullptr);
  struct Restore {
    GtkSettings* settings;
    gint dpi;
    ~Restore() { g_object_set(settings, "gtk-xft-dpi", dpi, nullptr); }
  } restore{settings, before};
  g_object_set(settings, "gtk-xft-dpi", 192 * 1024, nullptr);

  Fixture f;
  WebKitWebView* login = f.host->view("login");
  WebKitWebView* b = f.host->view("bubble");
  ASSERT_TRUE(wait_loaded(login));
  ASSERT_TRUE(wait_loaded(b));
  const WindowDef& def = f.windows[0];
  auto size_is = [](GtkWidget* window, int width, int height) {
    int w = 0, h = 0;
    const bool reached = spin_until([&] {
      gtk_window_get_size(GTK_WINDOW(window), &w, &h);
      return w == width && h == height;
    });
    if (!reached) ADD_FAILURE() << "the window stayed at " << w << "x" << h;
    return reached;
  };
  EXPECT_TRUE(size_is(f.host->window("login"), static_cast<int>(def.width * 2),
                      static_cast<int>(def.height * 2)));
  EXPECT_EQ(run_js(login, "return innerWidth"), std::to_string(static_cast<int>(def.width)))
      << "the page keeps its width";
  ASSERT_TRUE(f.host->show_window("bubble"));
  run_js(b, "await hostBridge.invoke('set_window_size', {width: 300, height: 140}); return 1");
  EXPECT_TRUE(size_is(f.host->window("bubble"), 600, 280));
  auto monitor = f.host->current_monitor("bubble");
  ASSERT_TRUE(monitor && monitor.value());
  EXPECT_EQ(monitor.value()->text_scale, 2);

  g_object_set(settings, "gtk-xft-dpi", 96 * 1024, nullptr);
  EXPECT_TRUE(size_is(f.host->window("bubble"), 300, 140));
  EXPECT_TRUE(
      size_is(f.host->window("login"), static_cast<int>(def.width), static_cast<int>(def.height)));
  EXPECT_TRUE(spin_until([&] { return run_js(b, "return innerWidth") == "300"; }));
}

// The page's orb, drawn by WebKit at a phase, and the host's, drawn by cairo at the same phase,
// as premultiplied RGBA over the orb's 112×112 square.
TEST_F(GtkHostTest, TheHostsOrbLooksLikeThePagesAtTheSamePhases) {
  Fixture f(temp_dir(), true, "/bubble.html");
  WebKitWebView* b = f.host->view("bubble");
  ASSERT_TRUE(wait_loaded(b));
  // Frames 0, 100 and 940 of a 60 Hz display, and a moment of an hour's run.
  for (double ms : {0.0, 100000.0 / 60, 940000.0 / 60, 3600000.0 + 12345}) {
    std::string drawn = run_js(b, "drawOrb(" + std::to_string(ms) +
                                      "); return Array.from(orb.getContext('2d')"
                                      ".getImageData(0, 0, 112, 112).data)");
    Json page = Json::parse(drawn, nullptr, false);
    ASSERT_TRUE(page.is_array() && page.size() == 112 * 112 * 4) << drawn.substr(0, 80);

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 112, 112);
    cairo_t* cr = cairo_create(surface);
    paint_orb(cr, orb_phase(ms));
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    int worst = 0;
    double total = 0;
    for (int y = 0; y < 112; ++y)
      for (int x = 0; x < 112; ++x) {
        std::uint32_t argb;
        std::memcpy(&argb, data + y * stride + x * 4, 4);
        int host[4] = {int(argb >> 16 & 0xff), int(argb >> 8 & 0xff), int(argb & 0xff),
                       int(argb >> 24)};
        std::size_t at = static_cast<std::size_t>(y * 112 + x) * 4;
        int alpha = page[at + 3].get<int>();
        for (int c = 0; c < 4; ++c) {
          int value = page[at + c].get<int>();
          int premultiplied = c == 3 ? value : (value * alpha + 127) / 255;
          int d = std::abs(premultiplied - host[c]);
          worst = std::max(worst, d);
          total += d;
        }
      }
    cairo_surface_destroy(surface);
    double mean = total / (112 * 112 * 4);
    std::printf("orb at %.0f ms: largest channel difference %d, mean %.3f\n", ms, worst, mean);
    EXPECT_LE(mean, 0.5) << ms << " ms";
    EXPECT_LE(worst, 40) << ms << " ms: the edges may differ in their smoothing, no more";
  }
}

// ---------------------------------------------------------------------------------------------
// The host contract (host_contract.h) in real WebKitGTK windows: the pages act through script,
// the microphone and the camera are WebKit's own stand-in devices.

class GtkDriver final : public contract::Driver {
 public:
  static std::string profile_folder() { return temp_dir() + "/contract"; }

  GtkDriver() {
    static const bool display = gtk_init_check(nullptr, nullptr);
    EXPECT_TRUE(display) << "needs a display";
  }
  ~GtkDriver() override {
    if (hook_) g_signal_remove_emission_hook(decide_policy_id(), hook_);
    if (!host_) return;
    for (const std::string& label : host_->window_labels())
      if (GtkWidget* w = host_->window(label)) gtk_widget_destroy(w);
    spin_until([] { return false; }, std::chrono::milliseconds(100));
  }

  DesktopHost& start(HostOptions options) override {
    auto created = GtkHost::create(std::move(options));
    if (!created) throw std::runtime_error(created.error());
    host_ = created.value();
    EXPECT_TRUE(host_->create_windows());
    hook_ = g_signal_add_emission_hook(decide_policy_id(), 0, policy_asked, this, nullptr);
    for (const char* label : {"login", "bubble"}) {
      WebKitWebView* v = host_->view(label);
      g_signal_connect(v, "resource-load-started", G_CALLBACK(load_started), &history_[label]);
      webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(v), TRUE);
      EXPECT_TRUE(wait_loaded(v)) << label;
    }
    for (auto& [label, went] : history_) went.clear();  // the first pages
    // What ATK hands the accessibility bus: the window object's signals, read as they are sent.
    for (const char* label : {"login", "bubble"}) {
      AtkObject* accessible = gtk_widget_get_accessible(host_->window(label));
      auto* heard = &heard_[label];
      if (tells_urgency())
        g_signal_connect(accessible, "notification", G_CALLBACK(notified), heard);
      else
        g_signal_connect(accessible, "announcement", G_CALLBACK(announced), heard);
    }
    return *host_;
  }

  bool run_until(const std::function<bool()>& done) override { return spin_until(done); }

  Json page_sends(std::string_view label, const Json& message) override {
    std::string out = js(label,
                         "return await window.webkit.messageHandlers.hostBridge"
                         ".postMessage(" +
                             message.dump() + ")");
    Json text = Json::parse(out, nullptr, false);
    if (!text.is_string()) return out;
    return Json::parse(text.get<std::string>(), nullptr, false);
  }

  void page_listens(std::string_view label, std::string_view event) override {
    const std::string name = Json(event).dump();
    js(label, "window.heard = window.heard || {}; heard[" + name +
                  "] = []; await hostBridge"
                  ".listen(" +
                  name + ", (e) => heard[" + name + "].push(e.payload)); return 1");
  }

  std::vector<Json> page_heard(std::string_view label, std::string_view event) override {
    Json heard = Json::parse(
        js(label, "return (window.heard || {})[" + Json(event).dump() + "] || []"), nullptr, false);
    return heard.is_array() ? heard.get<std::vector<Json>>() : std::vector<Json>{heard};
  }

  std::string page_address(std::string_view label) override {
    const char* uri = webkit_web_view_get_uri(host_->view(label));
    return uri ? uri : "";
  }

  std::vector<std::string> page_history(std::string_view label) override {
    return history_[std::string(label)];
  }

  // Returns once the host has decided on it.
  void page_navigates(std::string_view label, const std::string& address) override {
    // After the call has answered, so that no call waits on a page that goes.
    js(label, "setTimeout(() => { location.href = " + Json(address).dump() + "; }, 0); return 1");
    EXPECT_TRUE(spin_until([&] { return std::erase(asked_, address) > 0; })) << address;
  }

  void page_opens_window(std::string_view label, const std::string& address) override {
    js(label, "window.open(" + Json(address).dump() + "); return 1");
  }

  bool page_granted(std::string_view label, Permission asked) override {
    const char* constraints = asked == Permission::camera ? "{video: true}" : "{audio: true}";
    std::string out =
        js(label, std::string("try { const stream = await navigator.mediaDevices"
                              ".getUserMedia(") +
                      constraints +
                      "); stream.getTracks().forEach((t) => t.stop()); return 'granted'; } "
                      "catch (e) { return e.name; }");
    EXPECT_TRUE(out == "\"granted\"" || out == "\"NotAllowedError\"") << out;
    return out == "\"granted\"";
  }

  bool visible(std::string_view label) override {
    return gtk_widget_get_visible(host_->window(label));
  }

  void close(std::string_view label) override { gtk_widget_destroy(host_->window(label)); }

  std::vector<contract::Said> desktop_heard(std::string_view label) override {
    return heard_[std::string(label)];
  }
  // ATK 2.50 and later carry how urgent a line is; Debian 12's 2.46 does not.
  bool tells_urgency() const override {
    return g_signal_lookup("notification", ATK_TYPE_OBJECT) != 0;
  }

 private:
  static void notified(AtkObject*, const gchar* text, gint politeness, gpointer data) noexcept {
    constexpr gint kAssertive = 2;  // AtkLive
    static_cast<std::vector<contract::Said>*>(data)->push_back({text, politeness == kAssertive});
  }
  static void announced(AtkObject*, const gchar* text, gpointer data) noexcept {
    static_cast<std::vector<contract::Said>*>(data)->push_back({text, false});
  }

  std::string js(std::string_view label, const std::string& body) {
    return run_js(host_->view(label), body);
  }

  static guint decide_policy_id() { return g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW); }

  static std::string navigation_address(WebKitPolicyDecision* decision) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
  }

  // Before any handler of a policy question: the navigations the host is asked about.
  static gboolean policy_asked(GSignalInvocationHint*, guint count, const GValue* values,
                               gpointer data) noexcept {
    if (count >= 3 && g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
      static_cast<GtkDriver*>(data)->asked_.push_back(
          navigation_address(WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]))));
    return TRUE;
  }

  // A load the host let through (the test pages load nothing but themselves); it starts before
  // the page runs any later script, so before a later call's answer comes.
  static void load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request,
                           gpointer data) noexcept {
    static_cast<std::vector<std::string>*>(data)->push_back(webkit_uri_request_get_uri(request));
  }

  std::shared_ptr<GtkHost> host_;
  gulong hook_ = 0;
  std::vector<std::string> asked_;
  std::map<std::string, std::vector<std::string>> history_;
  std::map<std::string, std::vector<contract::Said>> heard_;
};

}  // namespace
}  // namespace dorvex

namespace dorvex::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, HostContract, ::dorvex::GtkDriver);
}  // namespace dorvex::contract
