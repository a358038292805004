// Side-by-side measurements of the Linux host against a bare WebKitGTK window that loads the
// same sign-in page (the platform's own floor): start-up to the page's load event, the page
// bridge's invoke round trip, and the host process's resident memory.
//   host_bench            runs both kinds, interleaved, and prints the ratios
//   host_bench --child K  one start of kind K ("host" or "bare"); prints its measurements
#include <glib-unix.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/app_definition.h"
#include "host/page_services.h"
#include "host/platform/linux/gtk_host.h"
#include "host/platform/linux/startup_environment.h"
#include "hotkey/platform/linux/x11_keyboard_hook.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>

namespace {

using namespace dorvex;

long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Child {
  WebKitWebView* view = nullptr;
  WebKitWebView* bubble = nullptr;  // the client's second window, ready for the chord once loaded
  long loaded_at = 0;
  long bubble_at = 0;
  std::string dir;  // removed at the end unless it is the stored profile of a signed-in user
  std::string kind;
  std::string call;
  std::vector<long> times;
  long started = 0;
};

// Each round trip is timed from here: the page is asked to invoke and to await the answer.
// WebKit coarsens the page's own clock, so the page cannot time a sub-millisecond call itself.
void next_round_trip(Child& c) {
  if (c.times.size() == 1000) {
    std::sort(c.times.begin(), c.times.end());
    std::printf("loaded_at_us %ld\nbubble_at_us %ld\nrss_kb %ld\ninvoke_us %ld %ld\n", c.loaded_at,
                c.bubble_at, rss_kb(), c.times[499], c.times[989]);
    std::fflush(stdout);
    if (!c.dir.empty()) std::filesystem::remove_all(c.dir);
    std::_Exit(0);
  }
  c.started = now_us();
  webkit_web_view_call_async_javascript_function(
      c.view, c.call.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* child = static_cast<Child*>(data);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                            res, nullptr);
        if (v) g_object_unref(v);
        child->times.push_back(now_us() - child->started);
        next_round_trip(*child);
      },
      &c);
}

void measure_and_quit(Child& c) {
  c.call = c.kind != "bare"
               ? "await hostBridge.invoke('inject_text', {text: ''}); return 1"
               : "await window.webkit.messageHandlers.bare.postMessage({text: ''}); return 1";
  next_round_trip(c);
}

// The bubble page subscribes to the hotkey events while it loads: its load event is the moment a
// chord would start a dictation.
void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* c = static_cast<Child*>(data);
  long& at = view == c->bubble ? c->bubble_at : c->loaded_at;
  if (at) return;
  at = now_us();
  if (c->loaded_at && (c->bubble_at || !c->bubble)) measure_and_quit(*c);
}

// Leaves a token in a profile's page storage, as a sign-in does, and ends.
// The client's windows and pages on a profile of its own, with a stand-in for the one command the
// benchmarks call and the page services the bubble uses.
HostOptions client_options(const std::string& dir, bool software_rendering = false) {
  HostOptions o;
  o.software_rendering = software_rendering;
  o.windows = window_table();
  o.serve_page = [](std::string_view p) { return serve_page(p); };
  o.profile_dir = dir + "/data";
  o.cache_dir = dir + "/cache";
  o.commands = page_service_commands();
  o.commands.push_back(
      {"inject_text", CommandThread::main, {"text"}, [](const CommandCall&) -> CommandAnswer {
         return Json(nullptr);
       }});
  return o;
}

int store_token(const std::string& dir) {
  gtk_init(nullptr, nullptr);
  auto created = GtkHost::create(client_options(dir));
  if (!created) return 1;
  auto host = created.value();
  if (!host->create_windows()) return 1;
  WebKitWebView* view = host->view("login");
  g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        webkit_web_view_evaluate_javascript(
            v, "localStorage.setItem('dorvex_token', 'bench-token')", -1, nullptr, nullptr, nullptr,
            +[](GObject*, GAsyncResult*, gpointer) {
              // Storage is written out by the network process a moment later.
              g_timeout_add(
                  500, +[](gpointer) -> gboolean { std::_Exit(0); }, nullptr);
            },
            nullptr);
      }),
      nullptr);
  gtk_main();
  return 0;
}

// A bare WebKitGTK window with WebKit's defaults, loading the sign-in page: the floor.
WebKitWebView* bare_window(const std::string& dir) {
  auto* data =
      webkit_website_data_manager_new("base-data-directory", (dir + "/data").c_str(),
                                      "base-cache-directory", (dir + "/cache").c_str(), nullptr);
  auto* ctx = webkit_web_context_new_with_website_data_manager(data);
  auto* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bare",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v,
                                  WebKitScriptMessageReply* r, gpointer) {
                     webkit_script_message_reply_return_value(r, v);
                     return TRUE;
                   }),
                   nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 400, 500);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show_all(win);
  webkit_web_view_load_html(view, serve_page("/login.html")->c_str(), "http://localhost/");
  return view;
}

// Says "ready" once the view's page has loaded, then runs until SIGTERM and removes `dir`.
int run_until_ended(WebKitWebView* view, const std::string& dir) {
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::printf("ready\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  std::filesystem::remove_all(dir);
  return 0;
}

// The bare window left open for the whole-tree measurements of e2e/tree_bench.mjs: "ready" once
// the page has loaded, then it idles until it is ended.
int run_bare_window() {
  gtk_init(nullptr, nullptr);
  std::string dir =
      std::filesystem::temp_directory_path() / ("dorvex-bench-" + std::to_string(getpid()));
  return run_until_ended(bare_window(dir), dir);
}

// The floor for what dictations cost over time: a bare WebKitGTK window with WebKit's defaults
// whose page does a dictation's audio work in rounds — an audio context at 16 kHz, the microphone,
// a script processor between them for 800 ms, then all of it closed — with none of the client's
// pages, bridge or host. Each line on standard input asks for that many more rounds; "rounds N"
// on standard output says N are done.
constexpr const char* kAudioRoundsPage = R"(<!doctype html><meta charset="utf-8"><script>
let done = 0;
async function round() {
  const context = new AudioContext({ sampleRate: 16000 });
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  const source = context.createMediaStreamSource(stream);
  const processor = context.createScriptProcessor(4096, 1, 1);
  processor.onaudioprocess = () => {};
  source.connect(processor);
  processor.connect(context.destination);
  await new Promise((resolve) => setTimeout(resolve, 800));
  processor.onaudioprocess = null;
  processor.disconnect();
  await context.close();
  stream.getTracks().forEach((track) => track.stop());
}
async function rounds(count) {
  try {
    for (let i = 0; i < count; i++) { await round(); done++; }
    document.title = 'rounds ' + done;
  } catch (err) {
    document.title = 'failed ' + err;
  }
}
</script>)";

int run_bare_audio_rounds() {
  gtk_init(nullptr, nullptr);
  std::string dir =
      std::filesystem::temp_directory_path() / ("dorvex-bench-" + std::to_string(getpid()));
  auto* data =
      webkit_website_data_manager_new("base-data-directory", (dir + "/data").c_str(),
                                      "base-cache-directory", (dir + "/cache").c_str(), nullptr);
  auto* settings = webkit_settings_new();
  g_object_set(settings, "enable-media-stream", TRUE, "enable-webaudio", TRUE,
               "media-playback-requires-user-gesture", FALSE, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            webkit_web_context_new_with_website_data_manager(data),
                                            "settings", settings, nullptr));
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
                     webkit_permission_request_allow(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer) {
                     const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
                     if (title && *title) std::printf("%s\n", title);
                     std::fflush(stdout);
                   }),
                   nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 200, 100);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show_all(win);
  webkit_web_view_load_html(view, kAudioRoundsPage, "http://localhost/");
  g_unix_fd_add(
      0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      +[](int fd, GIOCondition, gpointer target) -> gboolean {
        char line[32] = {};
        const ssize_t got = read(fd, line, sizeof line - 1);
        if (got <= 0) return G_SOURCE_REMOVE;
        const std::string call = "rounds(" + std::to_string(std::atoi(line)) + ")";
        webkit_web_view_evaluate_javascript(static_cast<WebKitWebView*>(target), call.c_str(), -1,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_CONTINUE;
      },
      view);
  return run_until_ended(view, dir);
}

int run_child(const std::string& kind, const std::string& profile) {
  // The client starts as its own entry point does; the bare window with WebKit's defaults.
  const StartupEnvironment environment =
      kind != "bare" ? prepare_startup_environment() : StartupEnvironment{};
  gtk_init(nullptr, nullptr);
  static Child child;
  child.kind = kind;
  std::string dir =
      std::filesystem::temp_directory_path() / ("dorvex-bench-" + std::to_string(getpid()));
  child.dir = dir;
  if (kind == "signed-in") {
    dir = profile;
    child.dir.clear();
  }
  std::shared_ptr<GtkHost> host;
  if (kind != "bare") {
    auto created = GtkHost::create(client_options(dir, environment.software_rendering));
    if (!created) return 1;
    host = created.value();
    if (!host->create_windows()) return 1;
    child.view = host->view("login");
    child.bubble = host->view("bubble");
    g_signal_connect(child.bubble, "load-changed", G_CALLBACK(on_load), &child);
  } else {
    child.view = bare_window(dir);
  }
  g_signal_connect(child.view, "load-changed", G_CALLBACK(on_load), &child);
  gtk_main();
  return 0;
}

// The hold-to-talk latency: an XTest chord press until the page's hotkey-pressed listener runs,
// measured up to its answer reaching the host (the listener invokes a main-thread command).
int run_hotkey_latency() {
  gtk_init(nullptr, nullptr);
  static const std::string page =
      "<!DOCTYPE html><script>hostBridge.listen('hotkey-pressed', () => "
      "hostBridge.invoke('inject_text', {text: 'heard'}));</script>";
  static std::atomic<long> heard_at{0};
  static const std::array<WindowDef, 1> windows{{{.label = "login",
                                                  .page = "/index.html",
                                                  .title = "bench",
                                                  .width = 200,
                                                  .height = 100,
                                                  .visible_at_start = true}}};
  std::string dir =
      std::filesystem::temp_directory_path() / ("dorvex-bench-" + std::to_string(getpid()));
  HostOptions o;
  o.windows = windows;
  o.serve_page = [](std::string_view) -> const std::string* { return &page; };
  o.profile_dir = dir + "/data";
  o.cache_dir = dir + "/cache";
  o.commands = {
      {"inject_text", CommandThread::main, {"text"}, [](const CommandCall&) -> CommandAnswer {
         heard_at = now_us();
         return Json(nullptr);
       }}};
  auto host = GtkHost::create(std::move(o)).value();
  if (!host->create_windows()) return 1;
  auto hook = install_x11_keyboard_hook(AppHandle(host), connect_x11(""));
  auto spin = [](auto done, long limit_us) {
    long end = now_us() + limit_us;
    while (!done() && now_us() < end) g_main_context_iteration(nullptr, FALSE);
    return done();
  };
  WebKitWebView* view = host->view("login");
  spin([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); },
       20'000'000);
  spin([] { return false; }, 500'000);

  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), super = XKeysymToKeycode(d, XK_Super_L);
  std::vector<long> times;
  for (int i = 0; i < 100; ++i) {
    heard_at = 0;
    long sent = now_us();
    XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(d, super, True, CurrentTime);
    XFlush(d);
    if (spin([] { return heard_at.load() != 0; }, 5'000'000)) times.push_back(heard_at - sent);
    XTestFakeKeyEvent(d, super, False, CurrentTime);
    XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XFlush(d);
    spin([] { return false; }, 20'000);
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "XTest chord press to the page's hotkey-pressed listener (and its answer back), median of "
      "%zu: "
      "%.3f ms\n",
      times.size(), times.empty() ? 0.0 : static_cast<double>(times[times.size() / 2]) / 1000.0);
  std::fflush(stdout);
  std::_Exit(times.size() == 100 ? 0 : 1);
}

struct Sample {
  double startup_ms, bubble_ms, rss_mb, invoke_median_us, invoke_p99_us;
};

Sample run_once(const char* self, const std::string& kind, const std::string& profile) {
  long start = now_us();
  std::string cmd = std::string(self) + " --child " + kind + " " + profile + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::map<std::string, std::string> out;
  char line[256];
  while (p && std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string key, rest;
    in >> key;
    std::getline(in, rest);
    out[key] = rest;
  }
  if (p) pclose(p);
  Sample s{};
  s.startup_ms = static_cast<double>(std::atol(out["loaded_at_us"].c_str()) - start) / 1000.0;
  s.bubble_ms = static_cast<double>(std::atol(out["bubble_at_us"].c_str()) - start) / 1000.0;
  s.rss_mb = static_cast<double>(std::atol(out["rss_kb"].c_str())) / 1024.0;
  std::istringstream inv(out["invoke_us"]);
  inv >> s.invoke_median_us >> s.invoke_p99_us;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
    return run_child(argv[2], argc > 3 ? argv[3] : "");
  if (argc == 3 && std::strcmp(argv[1], "--store-token") == 0) return store_token(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--hotkey") == 0) return run_hotkey_latency();
  if (argc == 2 && std::strcmp(argv[1], "--bare-window") == 0) return run_bare_window();
  if (argc == 2 && std::strcmp(argv[1], "--bare-audio-rounds") == 0) return run_bare_audio_rounds();
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  // A signed-in user's profile: the token a sign-in left in page storage.
  std::string profile = std::filesystem::temp_directory_path() /
                        ("dorvex-bench-signed-in-" + std::to_string(getpid()));
  if (std::system((std::string(argv[0]) + " --store-token " + profile + " 2>/dev/null").c_str()) !=
      0)
    return 1;
  std::map<std::string, std::vector<Sample>> all;
  for (int i = 0; i < runs; ++i)
    for (const char* kind : {"bare", "host", "signed-in"})
      all[kind].push_back(run_once(argv[0], kind, profile));
  std::filesystem::remove_all(profile);
  auto pick = [&](const std::string& kind, double Sample::*field) {
    std::vector<double> v;
    for (auto& s : all[kind]) v.push_back(s.*field);
    return median(v);
  };
  std::printf("%-40s %12s %12s %8s\n", "measure (median of runs)", "bare webkit", "dorvex host",
              "ratio");
  auto row = [&](const char* name, double Sample::*field, const char* unit,
                 const char* kind = "host", double Sample::*floor = nullptr) {
    double bare = pick("bare", floor ? floor : field), host = pick(kind, field);
    std::printf("%-40s %9.3f %-2s %9.3f %-2s %7.2fx\n", name, bare, unit, host, unit,
                bare > 0 ? host / bare : 0.0);
  };
  row("exec to sign-in page load", &Sample::startup_ms, "ms");
  // The bare window has no bubble: its sign-in page's load is the floor here too.
  row("exec to sign-in page load, token stored", &Sample::startup_ms, "ms", "signed-in");
  row("exec to bubble ready, token stored", &Sample::bubble_ms, "ms", "signed-in",
      &Sample::startup_ms);
  row("invoke round trip, median of 1000", &Sample::invoke_median_us, "us");
  row("invoke round trip, p99 of 1000", &Sample::invoke_p99_us, "us");
  // The host process alone; e2e/tree_bench.mjs measures the whole process tree.
  row("host process resident memory", &Sample::rss_mb, "MB");
  return 0;
}
