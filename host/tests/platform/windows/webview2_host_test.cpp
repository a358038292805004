// The WebView2 host under Wine, over the stand-in loader (fake_webview2/WebView2Loader.dll): the
// real runtime does not run here. The stand-in plays the page: it posts messages, navigates,
// opens windows and asks for the microphone, and reports what the host did to its views.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/app_definition.h"
#include "host/bridge.h"
#include "host/bridge_script.h"
#include "host/page_services.h"
#include "host/platform/windows/webview2_host.h"
#include "host/platform/windows/webview2_transport.h"
#include "common/platform/windows/wide_text.h"
#include "host/tests/host_contract.h"
#include "host/window_switch.h"
#include "test_support/win32_pump.h"

namespace {

using namespace std::chrono_literals;
using dorvex::test_support::pump_until;

// How long a wait may take before the host counts as hung: ample for a loaded machine under Wine.
constexpr auto kHang = 60s;

struct Fake {
  HMODULE dll = nullptr;
  dorvex::webview2::CreateEnvironmentWithOptions create = nullptr;
  int (*view_count)() = nullptr;
  const wchar_t* (*user_data_folder)() = nullptr;
  HWND (*parent)(int) = nullptr;
  int (*visible)(int) = nullptr;
  double (*zoom)(int) = nullptr;
  int (*closed)(int) = nullptr;
  RECT (*bounds)(int) = nullptr;
  // Gives -1 when the host left the view's background alone; 0 is fully transparent.
  int (*background_alpha)(int) = nullptr;
  int (*setting)(int, int) = nullptr;
  const wchar_t* (*source)(int) = nullptr;
  // Returns the size of the last document's body and hands out its bytes and HTTP status through
  // the pointers. The body is not treated as null-terminated, so callers build the string from the
  // size.
  int (*document)(int, const char**, int*) = nullptr;
  const wchar_t* (*document_headers)(int) = nullptr;
  int (*script_count)(int) = nullptr;
  const wchar_t* (*script)(int, int) = nullptr;
  // Posted messages are the numbered answers to a page's requests, while executed scripts carry
  // the events the host emits. The two are counted separately.
  int (*posted_count)(int) = nullptr;
  int (*executed_count)(int) = nullptr;
  const wchar_t* (*executed)(int, int) = nullptr;
  const wchar_t* (*posted)(int, int) = nullptr;
  // Plays a message from a page: the view, the address the message claims to come from, and its
  // JSON. The address is independent of what the view is showing, so a test can send as a foreign
  // page.
  void (*page_post)(int, const wchar_t*, const wchar_t*) = nullptr;
  // Returns 1 when the host cancelled the navigation and 0 when it went ahead.
  int (*page_navigate)(int, const wchar_t*) = nullptr;
  // Returns 1 when the host took the request over, which keeps the runtime from opening a window
  // itself.
  int (*page_open_window)(int, const wchar_t*) = nullptr;
  // Returns the permission state the host chose: 1 allows, 2 denies.
  int (*page_ask_permission)(int, const wchar_t*, int) = nullptr;

  // F is deduced from the field, so the field's declared type is the only statement of the
  // export's signature. The two must be changed together, since nothing checks them against each
  // other.
  template <typename F>
  void get(F& f, const char* name) {
    // The step through void* avoids g++'s warning about casts between unlike function types. An
    // export that does not exist leaves the field null.
    f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  }
  bool load() {
    dll = LoadLibraryW(L"fake_webview2\\WebView2Loader.dll");
    if (dll == nullptr) return false;
    get(create, "CreateCoreWebView2EnvironmentWithOptions");
    get(view_count, "fake_view_count");
    get(user_data_folder, "fake_user_data_folder");
    get(parent, "fake_parent");
    get(visible, "fake_visible");
    get(zoom, "fake_zoom");
    get(closed, "fake_closed");
    get(bounds, "fake_bounds");
    get(background_alpha, "fake_background_alpha");
    get(setting, "fake_setting");
    get(source, "fake_source");
    get(document, "fake_document");
    get(document_headers, "fake_document_headers");
    get(script_count, "fake_script_count");
    get(script, "fake_script");
    get(posted_count, "fake_posted_count");
    get(posted, "fake_posted");
    get(executed_count, "fake_executed_count");
    get(executed, "fake_executed");
    get(page_post, "fake_page_post");
    get(page_navigate, "fake_page_navigate");
    get(page_open_window, "fake_page_open_window");
    get(page_ask_permission, "fake_page_ask_permission");
    return create != nullptr && page_ask_permission != nullptr;
  }
  // The stand-in in the runtime's place, for WebView2Host::create_windows.
  dorvex::EnvironmentFactory environment() {
    // The lambda keeps a pointer to this Fake, which must therefore stay alive and in place for as
    // long as the host may call the factory.
    return
        [this](PCWSTR profile,
               dorvex::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
          // The profile folder is the second argument of the loader's function; the nulls stand
          // for the default browser folder and default options.
          return create(nullptr, profile, nullptr, done);
        };
  }
};

std::string narrow(const wchar_t* text) { return dorvex::utf8_text(text); }

// The client's two windows, in the order of its window table.
constexpr int kLogin = 0, kBubble = 1, kHistory = 2;

// A command of the pool, so the answer comes back through the host's loop.
std::vector<dorvex::Command> echo_command(std::vector<std::string>& calls) {
  // The name, the thread it runs on, its argument names and the handler. The arguments arrive in
  // the order of the names, so args[0] is "text". The caller's vector is held by reference and
  // must outlive the host.
  return {{"echo",
           dorvex::CommandThread::pool,
           {"text"},
           [&calls](const dorvex::CommandCall& call) -> dorvex::CommandAnswer {
             // Recorded before the answer is returned, so a test that has seen the answer finds
             // the call here: a request from the bubble with the text "x" leaves "bubble:x". The
             // label comes from the host, as the page's message names no window.
             calls.push_back(std::string(call.window) + ":" + call.args[0]);
             return dorvex::Json(call.args[0]);
           }}};
}

// Brings a complete host up before each test, on the test's own thread, which thereby becomes the
// host's main thread. Work queued for that thread moves on only while a test pumps messages.
class WebView2HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test's body, so the tests may rely on
    // everything asserted here.
    ASSERT_TRUE(fake_.load()) << "no stand-in loader in fake_webview2/";
    dorvex::HostOptions options;
    options.windows = dorvex::window_table();
    // The pages' source: null means there is no such page, and any other path gets a body that
    // names it, which lets a test see which path was asked for.
    options.serve_page = [this](std::string_view path) -> const std::string* {
      if (path == "/missing") return nullptr;
      // The text is made on the first request for a path and reused afterwards. The host gets a
      // pointer into the map, and std::map keeps its elements in place when others are added, so
      // earlier pointers stay valid.
      return &pages_.try_emplace(std::string(path), "<p>page " + std::string(path)).first->second;
    };
    options.profile_dir = "C:\\profile\\ru.dorvex.app";
    // The assignment replaces the whole list, so it has to come before the page services are
    // appended.
    options.commands = echo_command(calls_);
    for (dorvex::Command& service : dorvex::page_service_commands())
      options.commands.push_back(std::move(service));
    // Records the address and reports success, so no browser starts and a test can check exactly
    // what would have been opened.
    options.open_external = [this](const std::string& address) -> dorvex::Status {
      opened_.push_back(address);
      return {};
    };
    // The optional tells a callback that has not come yet from one that came with a failure.
    options.on_ready = [this](const dorvex::Status& status) { ready_ = status; };
    // With no handler set the host ends the message loop with its last window. The empty function
    // replaces that, so no WM_QUIT is left behind by a test that is not about quitting.
    if (!quit_with_last_window_) options.last_window_closed = [] {};
    auto host = dorvex::WebView2Host::create(std::move(options));
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(host.value());
    // Success here means no more than that start-up began. The environment and the views are
    // completed through callbacks, and the outcome arrives in on_ready.
    const dorvex::Status started = host_->create_windows(fake_.environment());
    ASSERT_TRUE(started) << started.error();
    // Returns on readiness or after kHang, whichever is first, so the state is asserted again
    // afterwards to tell the two apart.
    pump_until([this] { return ready_.has_value(); }, kHang);
    ASSERT_TRUE(ready_.has_value()) << "the host never became ready";
    ASSERT_TRUE(*ready_) << ready_->error();
    // The navigations the host started run from the loop.
    pump_until(
        [this] { return fake_.source(kLogin) && fake_.source(kBubble) && fake_.source(kHistory); },
        kHang);
  }

  // The numbered answer the page of `view` got as its `n`th message.
  dorvex::Json answer(int view, int n) {
    // A message looks like {"id":7,"envelope":"..."}. With exceptions off, broken JSON becomes a
    // discarded value, which then fails the test's comparison.
    return dorvex::Json::parse(narrow(fake_.posted(view, n)), nullptr, false);
  }
  // The envelope is JSON text inside a JSON string, hence the second parse. The default is not
  // valid JSON, so a message without the field gives a discarded value that equals no expected
  // envelope.
  static dorvex::Json envelope(const dorvex::Json& numbered) {
    return dorvex::Json::parse(numbered.value("envelope", std::string("not an envelope")), nullptr,
                               false);
  }

  Fake fake_;
  // Read once, in SetUp; a derived fixture has to set it in its constructor, as anything later
  // comes too late.
  bool quit_with_last_window_ = false;
  // What the host's handlers record: they outlive the host.
  std::vector<std::string> calls_;
  std::vector<std::string> opened_;
  std::map<std::string, std::string> pages_;  // served from the main thread only
  std::optional<dorvex::Status> ready_;
  std::shared_ptr<dorvex::WebView2Host> host_;
};

TEST_F(WebView2HostTest, StartUpCreatesEveryWindowWithItsPageSizeAndStyle) {
  // The three windows described below and the settings window. The plain indexes are right only
  // while no earlier host has left views in this process.
  ASSERT_EQ(fake_.view_count(), 4);
  EXPECT_STREQ(fake_.user_data_folder(), L"C:\\profile\\ru.dorvex.app");
  // Made by the same generator the host uses, so the comparison below checks which options the
  // host passes, not the wording of the script.
  const std::wstring script = dorvex::wide_text(dorvex::bridge_script(
      dorvex::kPageOrigin, false, dorvex::kWebView2PostMessage, {.announces = true}));

  struct Expected {
    int view;
    const char* label;
    bool visible;
    LONG_PTR extended;  // of WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE
    int alpha;          // -1: the default background
    double width, height;
    const wchar_t* address;
  };
  // Login alone is visible after start-up. The bubble is the one with a transparent background,
  // and it floats above other windows without a taskbar button or the focus.
  const Expected windows[] = {
      {kLogin, "login", true, 0, -1, 400, 500, L"http://dorvex.localhost/login.html"},
      {kBubble, "bubble", false, WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, 0, 64, 140,
       L"http://dorvex.localhost/bubble.html"},
      {kHistory, "history", false, 0, -1, 420, 560, L"http://dorvex.localhost/history.html"},
  };
  HDC screen = GetDC(nullptr);
  // 96 DPI is scale 1. At 144 DPI the scale is 1.5 and the login window's 400 by 500 becomes 600
  // by 750 pixels.
  const double scale = GetDeviceCaps(screen, LOGPIXELSX) / 96.0;
  ReleaseDC(nullptr, screen);
  for (const Expected& w : windows) {
    SCOPED_TRACE(w.label);
    HWND window = host_->window(w.label);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(fake_.parent(w.view), window) << "the view lives in the host's window";
    EXPECT_EQ(IsWindowVisible(window) != 0, w.visible);
    // Masked to the three bits under test, because Windows may set other extended bits on its own.
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) &
                  (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE),
              w.extended);
    // WS_CAPTION is two bits, border and dialog frame together; zero means the window has neither.
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION, 0) << "undecorated";
    RECT frame{};
    GetWindowRect(window, &frame);
    // Adding 0.5 before the cast, which truncates, rounds to the nearest pixel.
    EXPECT_EQ(frame.right - frame.left, static_cast<LONG>(w.width * scale + 0.5));
    EXPECT_EQ(frame.bottom - frame.top, static_cast<LONG>(w.height * scale + 0.5));
    EXPECT_EQ(fake_.background_alpha(w.view), w.alpha);
    EXPECT_EQ(fake_.setting(w.view, 4), 0) << "dev tools off";
    EXPECT_EQ(fake_.setting(w.view, 5), 0) << "context menus off";
    EXPECT_EQ(fake_.setting(w.view, 7), 0) << "zoom shortcuts off";

    ASSERT_EQ(fake_.script_count(w.view), 1);
    EXPECT_EQ(fake_.script(w.view, 0), script) << "the bridge script over WebView2's transport";
    EXPECT_STREQ(fake_.source(w.view), w.address);
    const char* bytes = nullptr;
    int status = 0;
    const int size = fake_.document(w.view, &bytes, &status);
    EXPECT_EQ(status, 200);
    // The guard matters when no document was served: a negative size would turn into a huge count
    // and std::string would throw instead of the comparison failing.
    EXPECT_EQ(std::string(bytes != nullptr ? bytes : "", size > 0 ? size : 0),
              "<p>page /" + std::string(w.label) + ".html");
    EXPECT_STREQ(fake_.document_headers(w.view), L"Content-Type: text/html; charset=utf-8");
  }

  // The login window is centred on the primary monitor's work area.
  RECT work{}, login{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(host_->window("login"), &login);
  // Left plus right is twice the centre, so nothing is halved here. The tolerance is for an odd
  // remainder: a window 401 wide in an area of 1920 goes to 759, its edges add up to 759 + 1160 =
  // 1919, and the area's to 1920.
  EXPECT_LE(std::abs((login.left + login.right) - (work.left + work.right)), 1);
  EXPECT_LE(std::abs((login.top + login.bottom) - (work.top + work.bottom)), 1);
}

TEST_F(WebView2HostTest, APathThatNamesNoPageIsNotFound) {
  // The 0 says that the navigation went ahead, as the address is on the own origin. The query has
  // to be cut off before the lookup, or "/missing?x=1" would miss the null case in SetUp and be
  // served as a page.
  EXPECT_EQ(fake_.page_navigate(kLogin, L"http://dorvex.localhost/missing?x=1"), 0);
  const char* bytes = nullptr;
  int status = 0;
  const int size = fake_.document(kLogin, &bytes, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(std::string(bytes != nullptr ? bytes : "", size > 0 ? size : 0), "Not found");
  EXPECT_STREQ(fake_.document_headers(kLogin), L"Content-Type: text/plain; charset=utf-8");
}

// The sign-in page goes while its window is hidden and comes back when it is shown; a hidden
// bubble keeps its page, and only a released page may leave for the blank page.
TEST_F(WebView2HostTest, TheSignInPageIsReleasedWhileHiddenAndLoadedAgainWhenShown) {
  const std::wstring login = L"http://dorvex.localhost/login.html";
  const std::wstring bubble = L"http://dorvex.localhost/bubble.html";
  // Waits, since the host loads pages from the loop. Null is tested first because comparing a null
  // pointer with a wstring is undefined.
  auto source_is = [&](int view, const std::wstring& address) {
    return pump_until(
        [&] { return fake_.source(view) != nullptr && fake_.source(view) == address; }, kHang);
  };
  // The bubble is hidden before the login window. Once the login page has gone blank, the loop has
  // also had its chance to release the bubble's, so finding that page still there means something.
  ASSERT_TRUE(host_->show_window("bubble"));
  ASSERT_TRUE(host_->hide_window("bubble"));
  ASSERT_TRUE(host_->hide_window("login"));
  EXPECT_TRUE(source_is(kLogin, L"about:blank"));
  EXPECT_FALSE(IsWindowVisible(host_->window("login")));
  EXPECT_EQ(std::wstring(fake_.source(kBubble)), bubble);

  ASSERT_TRUE(host_->show_window("login"));
  EXPECT_TRUE(source_is(kLogin, login));
  const char* bytes = nullptr;
  int status = 0;
  const int size = fake_.document(kLogin, &bytes, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(std::string(bytes != nullptr ? bytes : "", size > 0 ? size : 0), "<p>page /login.html");
  // The same address that was let through for the hidden window is now cancelled, so the
  // permission to go blank ended with the showing.
  EXPECT_EQ(fake_.page_navigate(kLogin, L"about:blank"), 1) << "shown, the page stays";
  EXPECT_EQ(fake_.script_count(kLogin), 1) << "the bridge script stays in place for every load";
}

TEST_F(WebView2HostTest, APageInvocationRunsTheCommandAndOnlyThatPageGetsTheNumberedAnswer) {
  fake_.page_post(
      kBubble, L"http://dorvex.localhost/bubble.html",
      LR"({"id":7,"message":{"kind":"invoke","command":"echo","args":{"text":"привет"}}})");
  fake_.page_post(kBubble, L"http://dorvex.localhost/bubble.html",
                  LR"({"id":8,"message":{"kind":"invoke","command":"missing"}})");
  // The echo runs on a pool thread and its answer needs the loop; without pumping, only the answer
  // to the unknown command would be there.
  pump_until([&] { return fake_.posted_count(kBubble) == 2; }, kHang);
  ASSERT_EQ(fake_.posted_count(kBubble), 2);
  EXPECT_EQ(calls_, (std::vector<std::string>{"bubble:привет"}));

  // The unknown command is answered at once, the pool's later.
  const dorvex::Json missing = answer(kBubble, 0), echoed = answer(kBubble, 1);
  // The id ties an answer to its request. The order does not: request 8 is answered before request
  // 7 here.
  EXPECT_EQ(missing["id"], 8);
  EXPECT_EQ(envelope(missing),
            (dorvex::Json{{"ok", false}, {"error", "Command missing not found"}}));
  EXPECT_EQ(echoed["id"], 7);
  ASSERT_TRUE(echoed["envelope"].is_string()) << "the page side parses the envelope's text";
  EXPECT_EQ(envelope(echoed), (dorvex::Json{{"ok", true}, {"value", "привет"}}));
  EXPECT_EQ(fake_.posted_count(kLogin), 0) << "only the asking page gets the answer";
}

// The page services through this host: a resize acts on the asking page's window, and the orb
// is left to the page, which learnt at start that this host draws none.
TEST_F(WebView2HostTest, PageServicesActOnTheAskingWindowAndLeaveTheOrbToThePage) {
  // Checked because the page reads these at start and draws the orb itself when the host does not.
  EXPECT_FALSE(host_->features().draws_orb);
  EXPECT_FALSE(host_->features().needs_collector_nudge);
  const wchar_t* source = L"http://dorvex.localhost/bubble.html";
  fake_.page_post(kBubble, source,
                  LR"({"id":1,"message":{"kind":"invoke","command":"set_window_size",)"
                  LR"("args":{"width":300,"height":140}}})");
  fake_.page_post(
      kBubble, source,
      LR"({"id":2,"message":{"kind":"invoke","command":"show_orb","args":{"shown":true}}})");
  // There is no pumping between the posts and this count, so both answers must have been posted
  // from within the message calls themselves.
  ASSERT_EQ(fake_.posted_count(kBubble), 2) << "main-thread rows answer at once";
  // A command without a result still answers, with a null value, so the page's promise can settle.
  EXPECT_EQ(envelope(answer(kBubble, 0)), dorvex::Json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(envelope(answer(kBubble, 1)),
            dorvex::Json::parse(R"({"ok":true,"value":{"drawn":false}})"));

  HDC screen = GetDC(nullptr);
  const double scale = GetDeviceCaps(screen, LOGPIXELSX) / 96.0;
  ReleaseDC(nullptr, screen);
  RECT frame{};
  GetWindowRect(host_->window("bubble"), &frame);
  // The page asks in logical pixels: 300 at 144 DPI makes a window 450 pixels wide.
  EXPECT_EQ(frame.right - frame.left, static_cast<LONG>(300 * scale + 0.5));
  EXPECT_EQ(frame.bottom - frame.top, static_cast<LONG>(140 * scale + 0.5));
  EXPECT_EQ(fake_.posted_count(kLogin), 0);
}

TEST_F(WebView2HostTest, ForeignPagesAreRefusedTheBridgeAndNavigationsAwayAreCancelled) {
  const wchar_t* foreign[] = {L"https://example.com/", L"http://dorvex.localhost.example.com/",
                              L"http://dorvex.localhost:8080/", L"https://dorvex.localhost/",
                              L"about:blank"};
  int answers = 0;
  for (const wchar_t* source : foreign) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(source)));
    // The view is still on the login page, so the refusal has to come from the address given with
    // the message and not from the view.
    fake_.page_post(
        kLogin, source,
        LR"({"id":3,"message":{"kind":"invoke","command":"echo","args":{"text":"x"}}})");
    // The count rises by exactly one per source, which makes answers - 1 the index of the newest
    // message.
    ASSERT_EQ(fake_.posted_count(kLogin), ++answers) << "refused at once";
    const dorvex::Json refused = answer(kLogin, answers - 1);
    EXPECT_EQ(refused["id"], 3);
    EXPECT_EQ(envelope(refused),
              (dorvex::Json{{"ok", false}, {"error", "hostBridge is not available to this page"}}));
    EXPECT_EQ(fake_.page_navigate(kLogin, source), 1) << "navigation not cancelled";
  }
  EXPECT_TRUE(calls_.empty()) << "the command never ran";
  // After five cancelled navigations the view must still show the page it started with.
  EXPECT_STREQ(fake_.source(kLogin), L"http://dorvex.localhost/login.html");
  EXPECT_EQ(fake_.page_navigate(kLogin, L"http://dorvex.localhost/index.html?x=1#y"), 0)
      << "the own origin stays reachable";
}

TEST_F(WebView2HostTest, NewWindowsNeverComeUpAndWebAddressesGoToTheDefaultBrowser) {
  // The first two are for the user's browser or mail program. The rest must be dropped: a local
  // file, a script, and a page of our own.
  const wchar_t* addresses[] = {L"https://dorvex.ru/forgot-password", L"mailto:help@dorvex.ru",
                                L"file:///C:/windows/win.ini", L"javascript:alert(1)",
                                L"http://dorvex.localhost/login.html"};
  for (const wchar_t* address : addresses) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(address)));
    // Expected for the dropped addresses as well: a request the host does not mark as handled
    // would be opened by the runtime.
    EXPECT_EQ(fake_.page_open_window(kLogin, address), 1) << "left to the runtime";
  }
  // Comparing the whole list also proves that none of the other three addresses was handed on.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://dorvex.ru/forgot-password",
                                               "mailto:help@dorvex.ru"}));
  EXPECT_EQ(fake_.view_count(), 4) << "no window of ours came up";
}

TEST_F(WebView2HostTest, TheMicrophoneIsForTheOwnOriginOnly) {
  // The runtime's raw numbers instead of the host's enums, so a wrong value in an enum cannot
  // cancel itself out on both sides.
  constexpr int kUnknown = 0, kMicrophone = 1, kCamera = 2, kGeolocation = 3;
  constexpr int kAllow = 1, kDeny = 2;
  struct Case {
    const wchar_t* uri;
    int kind, state;
  };
  // Both conditions have to hold, and only the first row meets them. The requests all go through
  // the bubble's view, so the decision must rest on the address of the request.
  const Case cases[] = {
      {L"http://dorvex.localhost/bubble.html", kMicrophone, kAllow},
      {L"https://example.com/", kMicrophone, kDeny},
      {L"http://dorvex.localhost.example.com/", kMicrophone, kDeny},
      {L"http://dorvex.localhost/bubble.html", kCamera, kDeny},
      {L"http://dorvex.localhost/bubble.html", kGeolocation, kDeny},
      {L"http://dorvex.localhost/bubble.html", kUnknown, kDeny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.uri)) + " kind " + std::to_string(c.kind));
    EXPECT_EQ(fake_.page_ask_permission(kBubble, c.uri, c.kind), c.state);
  }
}

TEST_F(WebView2HostTest, WindowOperationsOnTheMainThread) {
  HWND bubble = host_->window("bubble");
  ASSERT_TRUE(host_->show_window("bubble"));
  EXPECT_TRUE(IsWindowVisible(bubble));
  // The view has a visibility of its own beside the window's, and the host has to change the two
  // together.
  EXPECT_EQ(fake_.visible(kBubble), 1);
  EXPECT_NE(GetForegroundWindow(), bubble) << "showing the bubble does not activate it";

  // The position is in physical pixels and is read back unchanged below, unlike the size, which is
  // logical and gets scaled. Resizing after the move shows that it leaves the top left corner
  // where it was.
  ASSERT_TRUE(host_->set_outer_position("bubble", 928, 980));
  host_->set_window_size("bubble", 300, 140);
  RECT frame{};
  GetWindowRect(bubble, &frame);
  EXPECT_EQ(frame.left, 928);
  EXPECT_EQ(frame.top, 980);

  const auto monitor = host_->current_monitor("bubble");
  ASSERT_TRUE(monitor) << monitor.error();
  // Two layers: the result says whether the question could be answered, the optional inside
  // whether there is a monitor to report.
  ASSERT_TRUE(monitor.value().has_value());
  EXPECT_GT(monitor.value()->width, 0);

  ASSERT_TRUE(host_->hide_window("bubble"));
  EXPECT_FALSE(IsWindowVisible(bubble));
  EXPECT_EQ(fake_.visible(kBubble), 0);

  // On the main thread the work's own outcome comes back.
  EXPECT_FALSE(host_->show_window("nope"));
  EXPECT_FALSE(host_->has_window("nope"));
  // An unknown label is no error here: the call succeeds with an empty optional, whereas
  // show_window fails for the same label.
  EXPECT_EQ(host_->current_monitor("nope").value(), std::nullopt);
}

// The application handle is used from the worker pool: its calls go through the main loop, and
// an emitted event reaches both pages and the host's listeners there.
TEST_F(WebView2HostTest, FromAnotherThreadTheWorkAndTheEventsGoThroughTheMainLoop) {
  const DWORD main_thread = GetCurrentThreadId();
  std::vector<std::string> heard;
  host_->listen("hotkey-pressed", [&](const dorvex::Json& payload) {
    // The thread goes into the recorded text, so the one comparison below covers payload, thread
    // and number of calls.
    heard.push_back(payload.dump() +
                    (GetCurrentThreadId() == main_thread ? " on main" : " off main"));
  });

  dorvex::AppHandle app(host_);
  // Everything starts at the opposite of the expected result, the two statuses below as failures,
  // so a call that never answered cannot pass unnoticed.
  bool has_bubble = false, has_settings = true, done = false;
  std::optional<dorvex::MonitorSize> monitor;
  dorvex::Status shown = dorvex::fail("not asked"), emitted = dorvex::fail("not asked");
  std::thread worker([&] {
    has_bubble = app->has_window("bubble");
    has_settings = app->has_window("nope");
    if (auto size = app->current_monitor("bubble")) monitor = size.value();
    shown = app->show_window("bubble");
    emitted = app->emit("hotkey-pressed", R"({"at":1})");
    done = true;
  });
  // The pumping has to come before the join: the worker waits for work done by this thread's loop,
  // and joining first would leave each waiting for the other.
  pump_until([&] { return done && !heard.empty(); }, kHang);
  worker.join();

  EXPECT_TRUE(has_bubble);
  EXPECT_FALSE(has_settings);
  ASSERT_TRUE(monitor.has_value()) << "answered from the main thread";
  EXPECT_GT(monitor->width, 0);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(IsWindowVisible(host_->window("bubble")));
  ASSERT_TRUE(emitted) << emitted.error();
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"at":1} on main)"}));
  for (int view : {kLogin, kBubble}) {
    // One emitted event is one script in each page. The script tests for the receiving function
    // before calling it, so it does nothing in a document without the bridge.
    ASSERT_EQ(fake_.executed_count(view), 1);
    EXPECT_EQ(narrow(fake_.executed(view, 0)),
              R"(window.__dorvexDeliver && window.__dorvexDeliver("hotkey-pressed", {"at":1});)");
  }

  host_->loop_ended();
  // The async policy forces a second thread, as a call from the main thread would run directly and
  // not be posted. That get() returns at all shows that the caller does not wait for a loop that
  // is gone.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return app->show_window("bubble"); }).get())
      << "nothing is posted once the loop has ended";
}

// Sizes and places are in the pixels of the window's monitor: the table's logical sizes scaled by
// the monitor's DPI, the bubble where the placement rule puts it on that monitor, and a move to a
// monitor of another scale takes the rectangle Windows suggests. scripts/test-windows runs this
// once more in a Wine prefix set to 144 DPI, naming the DPI it must see in DORVEX_EXPECT_DPI.
TEST_F(WebView2HostTest, WindowsAreScaledForTheirMonitorAndFollowAScaleChange) {
  HWND bubble = host_->window("bubble");
  const UINT dpi = GetDpiForWindow(bubble);
  // Without the variable the test takes whatever DPI it finds; with it, a prefix whose setting had
  // no effect fails here instead of passing at scale 1.
  if (const char* expected = std::getenv("DORVEX_EXPECT_DPI")) {
    ASSERT_EQ(dpi, static_cast<UINT>(std::atoi(expected))) << "the prefix's DPI did not apply";
  }
  // At 144 DPI the bubble's 64 by 140 becomes 96 by 210, and its start at 700, 900 becomes 1050,
  // 1350.
  auto scaled = [&](double logical) {
    return static_cast<LONG>(std::lround(logical * dpi / 96.0));
  };
  auto frame = [](HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
  };
  RECT at_start = frame(bubble);
  EXPECT_EQ(at_start.right - at_start.left, scaled(64));
  EXPECT_EQ(at_start.bottom - at_start.top, scaled(140));
  EXPECT_EQ(at_start.left, scaled(700));
  EXPECT_EQ(at_start.top, scaled(900));

  // After the sign-in the bubble sits where the placement rule puts it, at its scaled size.
  dorvex::on_login_success(dorvex::AppHandle(host_));
  const auto monitor = host_->current_monitor("bubble");
  ASSERT_TRUE(monitor && monitor.value().has_value());
  // The rule's result is already in the monitor's pixels, so it is compared as it is; scaling it
  // again would put the bubble elsewhere.
  const dorvex::Point place = dorvex::bubble_position(*monitor.value());
  const RECT placed = frame(bubble);
  EXPECT_EQ(placed.left, place.x);
  EXPECT_EQ(placed.top, place.y);
  EXPECT_EQ(placed.right - placed.left, scaled(64));
  EXPECT_EQ(placed.bottom - placed.top, scaled(140));
  host_->set_window_size("bubble", 300, 140);
  EXPECT_EQ(frame(bubble).right - frame(bubble).left, scaled(300)) << "the page's size is logical";

  // Dragged onto a monitor at twice the scale: Windows suggests the rectangle that keeps the
  // logical size, and the window and its view take it.
  const RECT suggested{place.x + 10, place.y - 200, place.x + 10 + 2 * scaled(300),
                       place.y - 200 + 2 * scaled(140)};
  // For a window of the same thread SendMessage calls the window procedure directly, so the
  // rectangle on the stack is still alive when it is read and the result is there on return. Both
  // halves of the first argument carry the new DPI.
  SendMessageW(bubble, WM_DPICHANGED, MAKEWPARAM(2 * dpi, 2 * dpi),
               reinterpret_cast<LPARAM>(&suggested));
  const RECT moved = frame(bubble);
  EXPECT_EQ(moved.left, suggested.left);
  EXPECT_EQ(moved.top, suggested.top);
  EXPECT_EQ(moved.right, suggested.right);
  EXPECT_EQ(moved.bottom, suggested.bottom);
  // The view's bounds are relative to its window, so just the size is compared. It equals the full
  // frame because the window has no decoration.
  const RECT view = fake_.bounds(kBubble);
  EXPECT_EQ(view.right - view.left, suggested.right - suggested.left);
  EXPECT_EQ(view.bottom - view.top, suggested.bottom - suggested.top);
}

// Windows' text size (Settings, Accessibility, "Text size") is left to the runtime's host: the
// pages are zoomed by it and the windows grow by as much, on a change of the setting too.
TEST_F(WebView2HostTest, WindowsFollowTheTextSize) {
  // The percentage is held between 100 and 225: 0 gives scale 1, 125 gives 1.25, and 400 is cut to
  // 2.25.
  for (auto [percent, scale] : std::vector<std::pair<unsigned long, double>>{
           {0, 1}, {100, 1}, {125, 1.25}, {200, 2}, {225, 2.25}, {400, 2.25}})
    EXPECT_EQ(dorvex::text_scale_of_percent(percent), scale) << percent;

  // Static, because a member function of a local struct cannot use an automatic variable of the
  // function around it.
  static constexpr wchar_t kKey[] = L"Software\\Microsoft\\Accessibility";
  // Removes the value from the registry even when an ASSERT leaves the test early; otherwise it
  // would enlarge the windows of later tests. Removing it a second time, after the test has done
  // so itself, does no harm.
  struct Restore {
    ~Restore() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"TextScaleFactor"); }
  } restore;
  HWND bubble = host_->window("bubble");
  const UINT dpi = GetDpiForWindow(bubble);
  auto width = [](HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect.right - rect.left;
  };
  auto scaled = [&](double logical) {
    return static_cast<LONG>(std::lround(logical * dpi / 96.0));
  };
  host_->set_window_size("bubble", 300, 140);
  ASSERT_EQ(width(bubble), scaled(300));

  const DWORD percent = 200;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"TextScaleFactor", REG_DWORD, &percent,
                            sizeof(percent)),
            ERROR_SUCCESS);
  // Handled before SendMessage returns, so no pumping is needed. The message goes to the bubble
  // alone, yet the login window is checked too: one notification has to bring all the views up to
  // date.
  SendMessageW(bubble, WM_SETTINGCHANGE, 0, 0);
  EXPECT_EQ(fake_.zoom(kBubble), 2);
  EXPECT_EQ(fake_.zoom(kLogin), 2);
  // The size the page asked for is multiplied by the text scale and then by the DPI: 300 becomes
  // 600 logical pixels, which is 900 physical ones at 144 DPI.
  EXPECT_EQ(width(bubble), scaled(600));
  // Row 0 of the window table is the login window. It was not resized, so its size from the table
  // is what doubles.
  EXPECT_EQ(width(host_->window("login")), scaled(2 * dorvex::window_table()[0].width));
  auto monitor = host_->current_monitor("bubble");
  ASSERT_TRUE(monitor && monitor.value());
  EXPECT_EQ(monitor.value()->text_scale, 2);

  RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"TextScaleFactor");
  SendMessageW(bubble, WM_SETTINGCHANGE, 0, 0);
  EXPECT_EQ(fake_.zoom(kBubble), 1);
  // Back to the 300 the page asked for and not to the table's 64: the requested logical size has
  // to be remembered, not worked out from the enlarged frame.
  EXPECT_EQ(width(bubble), scaled(300));
}

// The same start-up without a last_window_closed handler, so the host's own way of ending the loop
// applies. The base constructor has run by then and SetUp has not, so the flag is set in time.
class WebView2HostQuitting : public WebView2HostTest {
 protected:
  WebView2HostQuitting() { quit_with_last_window_ = true; }
};

// Looks for WM_QUIT alone and takes it off the queue, so a quit found here cannot end a later loop
// on this thread. It does not wait.
bool quit_posted() {
  MSG msg;
  return PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
}

TEST_F(WebView2HostQuitting, TheLoopEndsWithTheLastWindow) {
  // DestroyWindow works only on the thread that created the window, here the test's, and delivers
  // WM_DESTROY before it returns. The host's list can thus be checked without pumping.
  DestroyWindow(host_->window("bubble"));
  DestroyWindow(host_->window("history"));
  DestroyWindow(host_->window("settings"));
  EXPECT_EQ(host_->window_labels(), std::vector<std::string>{"login"});
  // One window is still left, so the quit must not come yet; the same check after the last one
  // expects it.
  EXPECT_FALSE(quit_posted());
  DestroyWindow(host_->window("login"));
  EXPECT_TRUE(host_->window_labels().empty());
  EXPECT_EQ(fake_.closed(kLogin), 1) << "the view goes with its window";
  EXPECT_TRUE(quit_posted());
}

// ---------------------------------------------------------------------------------------------
// A stand-in for UI Automation's two functions, from their published signatures (Wine has no
// notification event): a provider for a window, and what was raised on it. Plain functions, as
// the system's are, hence the state of their own.
struct UiaStandIn {
  // A minimal COM object that remembers its window. The count starts at 1 for the reference given
  // to the caller, who has to release it.
  struct Provider final : IUnknown {
    explicit Provider(HWND w) : window(w) { ++alive; }
    ~Provider() { --alive; }
    // Offers no interface at all, but still clears the out pointer, as COM asks of a failing call.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // The remaining count is copied first, since the member may not be read once the object has
    // deleted itself.
    ULONG STDMETHODCALLTYPE Release() override {
      const ULONG left = --refs;
      if (left == 0) delete this;
      return left;
    }
    HWND window;
    ULONG refs = 1;
  };
  // One notification, kept with its raw numbers so the driver can check those as well as the text.
  struct Raised {
    HWND window;
    dorvex::contract::Said said;
    int kind, processing;
    std::wstring activity;
  };
  static inline std::vector<Raised> raised;
  // Goes up and down with the providers' constructor and destructor, so a value other than 0 after
  // the announcements means a reference was kept.
  static inline int alive = 0;

  static HRESULT WINAPI host_provider(HWND window, IRawElementProviderSimple** out) {
    if (window == nullptr || out == nullptr) return E_INVALIDARG;
    *out =
        reinterpret_cast<IRawElementProviderSimple*>(static_cast<IUnknown*>(new Provider(window)));
    return S_OK;
  }
  static HRESULT WINAPI raise(IRawElementProviderSimple* provider, int kind, int processing,
                              BSTR text, BSTR activity) {
    if (provider == nullptr || text == nullptr) return E_INVALIDARG;
    // Undoes the two casts of host_provider in reverse order. The object does not implement the
    // interface its pointer claims, so nothing beyond IUnknown's methods may be called through it.
    auto* p = static_cast<Provider*>(reinterpret_cast<IUnknown*>(provider));
    // The strings belong to the caller, so they are copied. A BSTR carries its length in front,
    // and SysStringLen also keeps text that contains a null character. A missing activity id
    // becomes an empty string, which the driver's check then rejects.
    raised.push_back({p->window,
                      {dorvex::utf8_text(std::wstring_view(text, SysStringLen(text))),
                       processing == dorvex::kUiaProcessingImportantAll},
                      kind,
                      processing,
                      activity ? std::wstring(activity, SysStringLen(activity)) : L""});
    return S_OK;
  }
};

// The host contract (host_contract.h) over the stand-in runtime: the stand-in plays the pages
// and reports what the host did to its views.

class WebView2Driver final : public dorvex::contract::Driver {
 public:
  // A fixed folder the contract's tests share; it belongs to the driver type, so it can be asked
  // for before a driver exists.
  static std::string profile_folder() { return "C:\\profile\\contract"; }

  WebView2Driver() { EXPECT_TRUE(fake_.load()) << "no stand-in loader in fake_webview2/"; }

  // The order matters: the view count is read before any view is made, and the announcer is
  // replaced before the windows exist, so no announcement can reach the system's functions.
  dorvex::DesktopHost& start(dorvex::HostOptions options) override {
    // The stand-in keeps the views of earlier hosts in this process: ours come after them.
    first_view_ = fake_.view_count();
    auto created = dorvex::WebView2Host::create(std::move(options));
    // The function must return a reference, and without a host there is none. Googletest reports
    // the exception as a failure of the test.
    if (!created) throw std::runtime_error(created.error());
    host_ = std::move(created.value());
    // The record is static and would otherwise still hold the lines of an earlier driver.
    UiaStandIn::raised.clear();
    host_->use_announcer(dorvex::UiaAnnouncer(UiaStandIn::host_provider, UiaStandIn::raise));
    const dorvex::Status started = host_->create_windows(fake_.environment());
    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(run_until([this] {
      // The contract's host has two windows. The count is tested first, so a view's source is not
      // asked for before the view exists.
      return fake_.view_count() == first_view_ + 2 && fake_.source(view("login")) &&
             fake_.source(view("bubble"));
    }));
    return *host_;
  }

  bool run_until(const std::function<bool()>& done) override { return pump_until(done, kHang); }

  // Sends the message as the page now shown in that window and waits for the answer with the same
  // id. If none comes within kHang the result is a null JSON value.
  dorvex::Json page_sends(std::string_view label, const dorvex::Json& message) override {
    const int id = ++last_id_;
    const int v = view(label);
    // Read before posting, because main-thread commands and refusals are answered during page_post
    // itself; reading it afterwards would skip that answer.
    const int before = fake_.posted_count(v);
    // The view's current address goes along as the sender, so the host's check of the origin sees
    // the page the contract has navigated to.
    const std::wstring source = fake_.source(v) ? fake_.source(v) : L"";
    fake_.page_post(
        v, source.c_str(),
        dorvex::wide_text(dorvex::Json{{"id", id}, {"message", message}}.dump()).c_str());
    dorvex::Json answer;
    run_until([&] {
      // Each poll scans again from the old count, since messages with other ids may arrive in
      // between.
      for (int n = before; n < fake_.posted_count(v); ++n) {
        dorvex::Json posted = dorvex::Json::parse(narrow(fake_.posted(v, n)), nullptr, false);
        // Ids start at 1, so the default 0 of a message without an id matches no request.
        if (posted.is_object() && posted.value("id", 0) == id) {
          answer = dorvex::Json::parse(posted.value("envelope", std::string()), nullptr, false);
          return true;
        }
      }
      return false;
    });
    return answer;
  }

  // Every event the host delivers is a script run in the page: nothing to set up.
  void page_listens(std::string_view, std::string_view) override {}

  // Recovers the payloads from the scripts the host ran: in a call that ends with
  // ("hotkey-pressed", {"at":1}); the payload is what stands between the prefix and the last two
  // characters, {"at":1}. The prefix has to match the host's script to the letter, or the event
  // counts as not heard.
  std::vector<dorvex::Json> page_heard(std::string_view label, std::string_view event) override {
    const std::string prefix =
        "window.__dorvexDeliver && window.__dorvexDeliver(" + dorvex::Json(event).dump() + ", ";
    std::vector<dorvex::Json> heard;
    const int v = view(label);
    for (int n = 0; n < fake_.executed_count(v); ++n) {
      const std::string script = narrow(fake_.executed(v, n));
      // The prefix ends in a space, so it cannot overlap the closing ");" and the length computed
      // below cannot drop under zero.
      if (script.starts_with(prefix) && script.ends_with(");"))
        heard.push_back(dorvex::Json::parse(
            script.substr(prefix.size(), script.size() - prefix.size() - 2), nullptr, false));
    }
    return heard;
  }

  std::string page_address(std::string_view label) override {
    return narrow(fake_.source(view(label)));
  }

  // The addresses the contract navigated to with success, oldest first. The page loaded at
  // start-up is not among them, and a window that went nowhere gives an empty list.
  std::vector<std::string> page_history(std::string_view label) override {
    return history_[std::string(label)];
  }

  // Kept here by the driver; a navigation the host cancelled returns 1 and leaves no entry.
  void page_navigates(std::string_view label, const std::string& address) override {
    if (fake_.page_navigate(view(label), dorvex::wide_text(address).c_str()) == 0)
      history_[std::string(label)].push_back(address);
  }

  void page_opens_window(std::string_view label, const std::string& address) override {
    fake_.page_open_window(view(label), dorvex::wide_text(address).c_str());
  }

  // The request is made in the name of the view's current address, so the answer depends on where
  // the page has been navigated. A permission other than the camera is asked for as the
  // microphone.
  bool page_granted(std::string_view label, dorvex::Permission asked) override {
    constexpr int kMicrophone = 1, kCamera = 2, kAllow = 1;
    const int v = view(label);
    return fake_.page_ask_permission(v, fake_.source(v),
                                     asked == dorvex::Permission::camera ? kCamera : kMicrophone) ==
           kAllow;
  }

  bool visible(std::string_view label) override {
    return IsWindowVisible(host_->window(label)) != 0;
  }

  // Destroys the window at once, on the thread that made it, so the host has dealt with it when
  // this returns.
  void close(std::string_view label) override { DestroyWindow(host_->window(label)); }

  // Each line raised as the published contract wants it: a notification of kind "other" with
  // the client's activity id, queued with the rest unless urgent; every provider released.
  std::vector<dorvex::contract::Said> desktop_heard(std::string_view label) override {
    std::vector<dorvex::contract::Said> heard;
    // The checks cover the lines of all windows; the filter by window decides only what is
    // returned.
    for (const auto& r : UiaStandIn::raised) {
      EXPECT_EQ(r.kind, dorvex::kUiaNotificationKindOther);
      EXPECT_EQ(r.processing,
                r.said.urgent ? dorvex::kUiaProcessingImportantAll : dorvex::kUiaProcessingAll);
      EXPECT_EQ(r.activity, dorvex::kUiaActivityId);
      if (r.window == host_->window(label)) heard.push_back(r.said);
    }
    // Counts over all windows, so it also requires that no announcement is still under way when
    // the contract asks.
    EXPECT_EQ(UiaStandIn::alive, 0) << "a provider was not released";
    return heard;
  }
  // The processing value tells an urgent line from an ordinary one, so the contract may compare
  // that flag here.
  bool tells_urgency() const override { return true; }

 private:
  // Relies on the host creating the login view first and the bubble's second. A label other than
  // "login" is taken for the second view.
  int view(std::string_view label) const { return first_view_ + (label == "login" ? 0 : 1); }

  Fake fake_;
  // Added to each view index, so that a driver later in the process does not talk to the views of
  // an earlier host.
  int first_view_ = 0;
  int last_id_ = 0;
  std::map<std::string, std::vector<std::string>> history_;
  std::shared_ptr<dorvex::WebView2Host> host_;
};

}  // namespace

namespace dorvex::contract {
// The macro refers to names the suite's definition made in its own namespace, so it has to stand
// in dorvex::contract. Each test of the contract then runs once with WebView2Driver.
INSTANTIATE_TYPED_TEST_SUITE_P(WebView2, HostContract, WebView2Driver);
}  // namespace dorvex::contract
