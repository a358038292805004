// The WebView2 host under Wine, over the stand-in loader (fake_webview2/WebView2Loader.dll): the
// real runtime does not run here. The stand-in plays the page: it posts messages, navigates,
// opens windows and asks for the microphone, and reports what the host did to its views.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/app_definition.h"
#include "host/bridge.h"
#include "host/page_services.h"
#include "host/platform/windows/webview2_bridge.h"
#include "host/platform/windows/webview2_host.h"

namespace {

using namespace std::chrono_literals;

struct Fake {
  HMODULE dll = nullptr;
  dorvex::webview2::CreateEnvironmentWithOptions create = nullptr;
  int (*view_count)() = nullptr;
  const wchar_t* (*user_data_folder)() = nullptr;
  HWND (*parent)(int) = nullptr;
  int (*visible)(int) = nullptr;
  int (*background_alpha)(int) = nullptr;
  int (*setting)(int, int) = nullptr;
  const wchar_t* (*source)(int) = nullptr;
  int (*document)(int, const char**, int*) = nullptr;
  const wchar_t* (*document_headers)(int) = nullptr;
  int (*script_count)(int) = nullptr;
  const wchar_t* (*script)(int, int) = nullptr;
  int (*posted_count)(int) = nullptr;
  int (*executed_count)(int) = nullptr;
  const wchar_t* (*executed)(int, int) = nullptr;
  const wchar_t* (*posted)(int, int) = nullptr;
  void (*page_post)(int, const wchar_t*, const wchar_t*) = nullptr;
  int (*page_navigate)(int, const wchar_t*) = nullptr;
  int (*page_open_window)(int, const wchar_t*) = nullptr;
  int (*page_ask_permission)(int, const wchar_t*, int) = nullptr;

  template <typename F>
  void get(F& f, const char* name) {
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
};

std::string narrow(const wchar_t* text) {
  if (text == nullptr) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
}

// The client's two windows, in the order of its window table.
constexpr int kLogin = 0, kBubble = 1;
const wchar_t kOrigin[] = L"http://dorvex.localhost";

struct Message {
  std::string label, source, json;
  std::function<void(const std::string&)> reply;
};

class WebView2HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.load()) << "no stand-in loader in fake_webview2/";
    dorvex::WebView2HostOptions options;
    options.windows = dorvex::window_table();
    options.serve_page = [](std::string_view path) { return "<p>page " + std::string(path); };
    options.profile_folder = L"C:\\profile\\ru.dorvex.app";
    options.bridge_script = "window.hostBridge = {};";
    options.on_message = [this](std::string_view label, const std::string& source,
                                const std::string& json,
                                std::function<void(const std::string&)> reply) {
      if (bridge_ != nullptr)
        dorvex::handle_page_message(*bridge_, label, source, json, std::move(reply));
      else
        messages_.push_back({std::string(label), source, json, std::move(reply)});
    };
    options.open_external = [this](const std::string& address) { opened_.push_back(address); };
    options.on_ready = [this](const dorvex::Status& status) { ready_ = status; };
    options.quit_with_last_window = false;
    auto host = dorvex::WebView2Host::start(fake_.create, std::move(options));
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(host.value());
    pump_until([this] { return ready_.has_value(); }, 10s);
    ASSERT_TRUE(ready_.has_value()) << "the host never became ready";
    ASSERT_TRUE(*ready_) << ready_->error();
    // The navigations the host started run from the loop.
    pump_until([this] { return fake_.source(kLogin) && fake_.source(kBubble); }, 5s);
  }

  // From here on the pages' messages go to the bridge, as the client wires it.
  void use_bridge(std::vector<dorvex::Command> commands) {
    bridge_host_ = std::make_unique<dorvex::WebView2BridgeHost>(*host_);
    bridge_ = std::make_unique<dorvex::Bridge>(*bridge_host_, std::move(commands));
  }

  // The numbered answer the page of `view` got as its `n`th message.
  dorvex::Json answer(int view, int n) {
    return dorvex::Json::parse(narrow(fake_.posted(view, n)), nullptr, false);
  }

  Fake fake_;
  std::unique_ptr<dorvex::WebView2Host> host_;
  // Destroyed before the host they use.
  std::unique_ptr<dorvex::WebView2BridgeHost> bridge_host_;
  std::unique_ptr<dorvex::Bridge> bridge_;
  std::optional<dorvex::Status> ready_;
  std::vector<Message> messages_;
  std::vector<std::string> opened_;
};

TEST_F(WebView2HostTest, StartUpCreatesBothWindowsWithTheirPagesSizesAndStyles) {
  ASSERT_EQ(fake_.view_count(), 2);
  EXPECT_STREQ(fake_.user_data_folder(), L"C:\\profile\\ru.dorvex.app");

  struct Expected {
    int view;
    const char* label;
    bool visible;
    LONG_PTR extended;  // of WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE
    int alpha;          // -1: the default background
    double width, height;
    const wchar_t* address;
  };
  const Expected windows[] = {
      {kLogin, "login", true, 0, -1, 400, 500, L"http://dorvex.localhost/login.html"},
      {kBubble, "bubble", false, WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, 0, 64, 140,
       L"http://dorvex.localhost/bubble.html"},
  };
  HDC screen = GetDC(nullptr);
  const double scale = GetDeviceCaps(screen, LOGPIXELSX) / 96.0;
  ReleaseDC(nullptr, screen);
  for (const Expected& w : windows) {
    SCOPED_TRACE(w.label);
    HWND window = host_->window(w.label);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(fake_.parent(w.view), window) << "the view lives in the host's window";
    EXPECT_EQ(IsWindowVisible(window) != 0, w.visible);
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) &
                  (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE),
              w.extended);
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION, 0) << "undecorated";
    RECT frame{};
    GetWindowRect(window, &frame);
    EXPECT_EQ(frame.right - frame.left, static_cast<LONG>(w.width * scale + 0.5));
    EXPECT_EQ(frame.bottom - frame.top, static_cast<LONG>(w.height * scale + 0.5));
    EXPECT_EQ(fake_.background_alpha(w.view), w.alpha);
    EXPECT_EQ(fake_.setting(w.view, 4), 0) << "dev tools off";
    EXPECT_EQ(fake_.setting(w.view, 5), 0) << "context menus off";
    EXPECT_EQ(fake_.setting(w.view, 7), 0) << "zoom shortcuts off";

    ASSERT_EQ(fake_.script_count(w.view), 1);
    EXPECT_STREQ(fake_.script(w.view, 0), L"window.hostBridge = {};");
    EXPECT_STREQ(fake_.source(w.view), w.address);
    const char* bytes = nullptr;
    int status = 0;
    const int size = fake_.document(w.view, &bytes, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(std::string(bytes != nullptr ? bytes : "", size > 0 ? size : 0),
              "<p>page /" + std::string(w.label) + ".html");
    EXPECT_STREQ(fake_.document_headers(w.view), L"Content-Type: text/html; charset=utf-8");
  }

  // The login window is centred on the primary monitor's work area.
  RECT work{}, login{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  GetWindowRect(host_->window("login"), &login);
  EXPECT_LE(std::abs((login.left + login.right) - (work.left + work.right)), 1);
  EXPECT_LE(std::abs((login.top + login.bottom) - (work.top + work.bottom)), 1);
}

TEST_F(WebView2HostTest, AMessageReachesItsReceiverAndTheReplyGoesBackToThatPage) {
  fake_.page_post(kBubble, L"http://dorvex.localhost/bubble.html",
                  LR"({"id":7,"message":{"kind":"invoke","command":"inject_text"}})");
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].label, "bubble");
  EXPECT_EQ(messages_[0].source, "http://dorvex.localhost/bubble.html");
  EXPECT_EQ(messages_[0].json, R"({"id":7,"message":{"kind":"invoke","command":"inject_text"}})");

  messages_[0].reply(R"({"envelope":"{\"ok\":true}","id":7})");
  ASSERT_EQ(fake_.posted_count(kBubble), 1);
  EXPECT_STREQ(fake_.posted(kBubble, 0), LR"({"envelope":"{\"ok\":true}","id":7})");
  EXPECT_EQ(fake_.posted_count(kLogin), 0) << "only the asking page gets the answer";

  // Posts go to the page of the named window.
  ASSERT_TRUE(host_->post("login", R"({"id":1,"envelope":"{}"})"));
  EXPECT_EQ(fake_.posted_count(kLogin), 1);
  EXPECT_FALSE(host_->post("settings", "{}")) << "no such window";

  // Events reach a page as a script run in it.
  host_->evaluate_script("bubble", "window.__dorvexDeliver('hotkey-pressed', null);");
  ASSERT_EQ(fake_.executed_count(kBubble), 1);
  EXPECT_STREQ(fake_.executed(kBubble, 0), L"window.__dorvexDeliver('hotkey-pressed', null);");
  EXPECT_EQ(host_->window_labels(), (std::vector<std::string>{"login", "bubble"}));
}

TEST_F(WebView2HostTest, ForeignPagesAreNamedToTheBridgeAndNavigationsAwayAreCancelled) {
  const wchar_t* foreign[] = {L"https://example.com/", L"http://dorvex.localhost.example.com/",
                              L"http://dorvex.localhost:8080/", L"https://dorvex.localhost/",
                              L"about:blank"};
  for (const wchar_t* source : foreign) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(source)));
    messages_.clear();
    fake_.page_post(kLogin, source, LR"({"kind":"invoke","id":1})");
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].source, narrow(source)) << "the bridge judges by the page's address";
    EXPECT_EQ(fake_.page_navigate(kLogin, source), 1) << "navigation not cancelled";
  }
  EXPECT_STREQ(fake_.source(kLogin), L"http://dorvex.localhost/login.html");
  EXPECT_EQ(fake_.page_navigate(kLogin, L"http://dorvex.localhost/index.html?x=1#y"), 0)
      << "the own origin stays reachable";
}

// A command of the pool, so the answer comes back through the host's loop.
std::vector<dorvex::Command> echo_command(std::vector<std::string>& calls) {
  return {{"echo",
           dorvex::CommandThread::pool,
           {"text"},
           [&calls](const dorvex::CommandCall& call) -> dorvex::CommandAnswer {
             calls.push_back(std::string(call.window) + ":" + call.args[0]);
             return dorvex::Json(call.args[0]);
           }}};
}

TEST_F(WebView2HostTest, APageInvocationRunsTheCommandAndOnlyThatPageGetsTheNumberedAnswer) {
  std::vector<std::string> calls;
  use_bridge(echo_command(calls));
  fake_.page_post(
      kBubble, L"http://dorvex.localhost/bubble.html",
      LR"({"id":7,"message":{"kind":"invoke","command":"echo","args":{"text":"привет"}}})");
  fake_.page_post(kBubble, L"http://dorvex.localhost/bubble.html",
                  LR"({"id":8,"message":{"kind":"invoke","command":"missing"}})");
  pump_until([&] { return fake_.posted_count(kBubble) == 2; }, 5s);
  ASSERT_EQ(fake_.posted_count(kBubble), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"bubble:привет"}));

  // The unknown command is answered at once, the pool's later.
  const dorvex::Json missing = answer(kBubble, 0), echoed = answer(kBubble, 1);
  EXPECT_EQ(missing["id"], 8);
  EXPECT_EQ(dorvex::Json::parse(missing["envelope"].get<std::string>()),
            (dorvex::Json{{"ok", false}, {"error", "Command missing not found"}}));
  EXPECT_EQ(echoed["id"], 7);
  ASSERT_TRUE(echoed["envelope"].is_string()) << "the page side parses the envelope's text";
  EXPECT_EQ(dorvex::Json::parse(echoed["envelope"].get<std::string>()),
            (dorvex::Json{{"ok", true}, {"value", "привет"}}));
  EXPECT_EQ(fake_.posted_count(kLogin), 0) << "only the asking page gets the answer";
}

TEST_F(WebView2HostTest, AForeignPageIsRefusedTheBridge) {
  std::vector<std::string> calls;
  use_bridge(echo_command(calls));
  fake_.page_post(kLogin, L"https://example.com/",
                  LR"({"id":3,"message":{"kind":"invoke","command":"echo","args":{"text":"x"}}})");
  ASSERT_EQ(fake_.posted_count(kLogin), 1) << "refused at once";
  const dorvex::Json refused = answer(kLogin, 0);
  EXPECT_EQ(refused["id"], 3);
  EXPECT_EQ(dorvex::Json::parse(refused["envelope"].get<std::string>()),
            (dorvex::Json{{"ok", false}, {"error", "hostBridge is not available to this page"}}));
  EXPECT_TRUE(calls.empty()) << "the command never ran";
}

// The page services through this host: a resize acts on the asking page's window, and the orb
// is left to the page.
TEST_F(WebView2HostTest, PageServicesActOnTheAskingWindowAndLeaveTheOrbToThePage) {
  use_bridge(dorvex::page_service_commands());
  EXPECT_FALSE(bridge_host_->features().draws_orb);
  EXPECT_FALSE(bridge_host_->features().needs_collector_nudge);
  const wchar_t* source = L"http://dorvex.localhost/bubble.html";
  fake_.page_post(kBubble, source,
                  LR"({"id":1,"message":{"kind":"invoke","command":"set_window_size",)"
                  LR"("args":{"width":300,"height":140}}})");
  fake_.page_post(
      kBubble, source,
      LR"({"id":2,"message":{"kind":"invoke","command":"show_orb","args":{"shown":true}}})");
  ASSERT_EQ(fake_.posted_count(kBubble), 2) << "main-thread rows answer at once";
  EXPECT_EQ(dorvex::Json::parse(answer(kBubble, 0)["envelope"].get<std::string>()),
            dorvex::Json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(dorvex::Json::parse(answer(kBubble, 1)["envelope"].get<std::string>()),
            dorvex::Json::parse(R"({"ok":true,"value":{"drawn":false}})"));

  HDC screen = GetDC(nullptr);
  const double scale = GetDeviceCaps(screen, LOGPIXELSX) / 96.0;
  ReleaseDC(nullptr, screen);
  RECT frame{};
  GetWindowRect(host_->window("bubble"), &frame);
  EXPECT_EQ(frame.right - frame.left, static_cast<LONG>(300 * scale + 0.5));
  EXPECT_EQ(frame.bottom - frame.top, static_cast<LONG>(140 * scale + 0.5));
  EXPECT_EQ(fake_.posted_count(kLogin), 0);
}

TEST_F(WebView2HostTest, NewWindowsGoToTheDefaultBrowserInstead) {
  const wchar_t* addresses[] = {L"https://dorvex.ru/forgot-password", L"mailto:help@dorvex.ru"};
  for (const wchar_t* address : addresses)
    EXPECT_EQ(fake_.page_open_window(kLogin, address), 1) << "left to the runtime";
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://dorvex.ru/forgot-password",
                                               "mailto:help@dorvex.ru"}));
  EXPECT_EQ(fake_.view_count(), 2) << "no window of ours came up";
}

TEST_F(WebView2HostTest, TheMicrophoneIsForTheOwnOriginOnly) {
  constexpr int kMicrophone = 1, kCamera = 2, kAllow = 1, kDeny = 2;
  struct Case {
    const wchar_t* uri;
    int kind, state;
  };
  const Case cases[] = {
      {L"http://dorvex.localhost/bubble.html", kMicrophone, kAllow},
      {L"https://example.com/", kMicrophone, kDeny},
      {L"http://dorvex.localhost.example.com/", kMicrophone, kDeny},
      {L"http://dorvex.localhost/bubble.html", kCamera, kDeny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.uri)) + " kind " + std::to_string(c.kind));
    EXPECT_EQ(fake_.page_ask_permission(kBubble, c.uri, c.kind), c.state);
  }
}

TEST_F(WebView2HostTest, WindowOperations) {
  HWND bubble = host_->window("bubble");
  ASSERT_TRUE(host_->show("bubble"));
  EXPECT_TRUE(IsWindowVisible(bubble));
  EXPECT_EQ(fake_.visible(kBubble), 1);
  EXPECT_NE(GetForegroundWindow(), bubble) << "showing the bubble does not activate it";

  ASSERT_TRUE(host_->set_position("bubble", 928, 980));
  ASSERT_TRUE(host_->set_size("bubble", 300, 140));
  RECT frame{};
  GetWindowRect(bubble, &frame);
  EXPECT_EQ(frame.left, 928);
  EXPECT_EQ(frame.top, 980);

  const auto monitor = host_->monitor_size("bubble");
  ASSERT_TRUE(monitor) << monitor.error();
  EXPECT_GT(monitor.value().cx, 0);

  ASSERT_TRUE(host_->hide("bubble"));
  EXPECT_FALSE(IsWindowVisible(bubble));
  EXPECT_EQ(fake_.visible(kBubble), 0);

  bool ran = false;
  ASSERT_TRUE(host_->dispatch([&] { ran = true; }));
  pump_until([&] { return ran; }, 2s);
  EXPECT_TRUE(ran) << "work from the loop";
}

}  // namespace
