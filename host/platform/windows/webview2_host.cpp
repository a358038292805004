/*
 * Runs the application's windows on Win32, each with a WebView2 page inside. Start-up is a chain
 * of callbacks: create_windows asks for the environment, environment_ready makes the windows,
 * controller_ready sets up each view, and a page is loaded once its bridge script is registered;
 * finish reports the end or a failure. The views share the environment and the text scale, and
 * stay in views_ in the order of the window table, so an index or a View pointer stays good after
 * a window closes. Other threads reach the loop through post_to_loop and a message-only window.
 */
#include "host/platform/windows/webview2_host.h"

#include <shlwapi.h>

#include <cmath>
#include <utility>

#include "host/bridge_script.h"
#include "host/page_policy.h"
#include "host/platform/windows/com_handler.h"
#include "host/platform/windows/webview2_loader.h"
#include "host/platform/windows/webview2_transport.h"
#include "common/platform/windows/wide_text.h"

namespace dorvex {

using namespace webview2;

// One entry of the window table with its live objects. The controller and webview pointers are
// null until controller_ready has run, and window is null again after WM_NCDESTROY, so code that
// uses them checks first. The window procedure and an event handler keep the View's address, which
// is why it is held by unique_ptr and must not move.
struct WebView2Host::View {
  WebView2Host* host = nullptr;
  const WindowDef* def = nullptr;
  HWND window = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  ICoreWebView2* webview = nullptr;
  // The page is unloaded while the window is hidden (WindowDef::release_page_while_hidden).
  bool released = false;
  // The size the table or the page asked for, in the page's own pixels: the window is this
  // times the text size and the monitor's scale.
  double width = 0, height = 0;
};

namespace {

constexpr wchar_t kWindowClass[] = L"DorvexWebView2Window";
constexpr wchar_t kDispatcherClass[] = L"DorvexWebView2Dispatcher";
constexpr UINT kDispatchMessage = WM_APP + 7;

// A string the runtime allocated, freed with CoTaskMemFree.
std::string take(LPWSTR text) {
  std::string out = utf8_text(text);
  CoTaskMemFree(text);
  return out;
}

// The path of an own-origin address, without its query and fragment.
std::string path_of(std::string_view uri) {
  // The address must start with the origin, which serve_pages checks first: substr throws on a
  // shorter one. The wide origin's length serves as a byte count, which holds while the origin is
  // plain ASCII. After the origin, "/a.html?x=1#top" gives "/a.html", and nothing or "?x=1" gives
  // "/".
  std::string_view rest = uri.substr(std::wstring(kWindowsPageOrigin).size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

// The address of a window's page at the pages' origin.
std::wstring page_address(const WindowDef& def) {
  return std::wstring(kWindowsPageOrigin) + wide_text(def.page);
}

UINT dpi_of(HWND window) {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  // Looked up once at run time, because older Windows versions have no GetDpiForWindow and a
  // direct import would keep the program from starting there. Without it, or without a window, the
  // screen's DPI is used, and 96 when that is not known either.
  static const auto get_dpi = reinterpret_cast<GetDpiForWindowFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT dpi = get_dpi != nullptr && window != nullptr ? get_dpi(window) : 0;
  if (dpi != 0) return dpi;
  HDC screen = GetDC(nullptr);
  const int system = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return system > 0 ? static_cast<UINT>(system) : 96;
}

double system_text_scale() {
  DWORD percent = 0, size = sizeof(percent);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Accessibility", L"TextScaleFactor",
                   RRF_RT_REG_DWORD, nullptr, &percent, &size) != ERROR_SUCCESS)
    return 1;
  return text_scale_of_percent(percent);
}

// 96 DPI is a scale of 1: 250 logical pixels at 144 DPI become 375. Halves round away from zero,
// so 101 at 144 DPI, which is 151.5, gives 152.
int scaled(double logical, UINT dpi) { return static_cast<int>(std::lround(logical * dpi / 96.0)); }

// Makes the page fill the client area. WM_SIZE can come before the controller exists, while
// create_window places the window; configure_view calls this again once there is one.
void fit_view(WebView2Host::View* view) {
  if (view->controller == nullptr) return;
  RECT bounds{};
  GetClientRect(view->window, &bounds);
  view->controller->put_Bounds(bounds);
}

bool register_class(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.lpszClassName = name;
  return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The WebView2 event's permission as the page policy names it. Chromium asks no permission for
// the names of the capture devices, so nothing maps to Permission::device_list.
Permission permission_of(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::microphone: return Permission::microphone;
    case PermissionKind::camera: return Permission::camera;
    default: return Permission::other;
  }
}

}  // namespace

// The window procedures reach their host through the window's user data.
struct HostWindowProcedures {
  static LRESULT CALLBACK window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    auto* view = reinterpret_cast<WebView2Host::View*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // The user data is empty while CreateWindowExW is still running and after the destructor has
    // cleared it; such messages get the default treatment and touch no host.
    if (view == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case WM_MOUSEACTIVATE:
        // The bubble never takes the focus: the paste must go where the user was typing.
        if (!view->def->focusable) return MA_NOACTIVATE;
        break;
      case WM_SIZE: fit_view(view); return 0;
      case WM_DPICHANGED: {
        // Moved to a monitor of another scale: the suggested rectangle keeps the window's size in
        // logical pixels and its place under the pointer.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_SETTINGCHANGE: view->host->text_scale_changed(); break;
      case WM_MOVE:
        if (view->controller != nullptr) view->controller->NotifyParentWindowPositionChanged();
        break;
      case WM_DESTROY:
        // Closed here, while the parent window still exists. The references are released in the
        // host's destructor, so the pointers stay set until then.
        if (view->controller != nullptr) view->controller->Close();
        break;
      case WM_NCDESTROY: {
        // The last message a window gets. The default handling runs first, while the host still
        // counts the window as live; window_destroyed then forgets the handle.
        const LRESULT result = DefWindowProcW(window, message, wparam, lparam);
        view->host->window_destroyed(*view);
        return result;
      }
      default: break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  static LRESULT CALLBACK dispatcher(HWND window, UINT message, WPARAM wparam,
                                     LPARAM lparam) noexcept {
    if (message == kDispatchMessage) {
      // Owns the function that post_to_loop allocated, so it is deleted whether the work returns
      // or throws. An exception that left this noexcept procedure would end the program.
      std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
      try {
        (*work)();
      } catch (...) {
        // Posted work reports nothing; it must not take the loop down.
      }
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }
};

WebView2Host::WebView2Host(HostOptions options)
    : DesktopHost(std::move(options)), text_scale_(system_text_scale()) {}

WebView2Host::~WebView2Host() {
  // The pool's tasks first, while everything they may reach still exists; posting to the loop
  // already fails for them.
  close_bridge();
  for (auto& view : views_) {
    if (view->window != nullptr) {
      // Without its user data the window no longer reaches the host, so DestroyWindow does not run
      // window_destroyed on a host being torn down. WM_DESTROY then closes no controller either,
      // hence the explicit Close.
      SetWindowLongPtrW(view->window, GWLP_USERDATA, 0);
      if (view->controller != nullptr) view->controller->Close();
      DestroyWindow(view->window);
    }
    if (view->webview != nullptr) view->webview->Release();
    if (view->controller != nullptr) view->controller->Release();
  }
  if (environment_ != nullptr) environment_->Release();
  if (dispatcher_ != nullptr) DestroyWindow(dispatcher_);
}

Result<std::shared_ptr<WebView2Host>> WebView2Host::create(HostOptions options) {
  // serve_pages calls serve_page without a check of its own, so a host without one is refused
  // here.
  if (!options.serve_page) return fail("host options are incomplete");
  std::shared_ptr<WebView2Host> host(new WebView2Host(std::move(options)));
  if (!register_class(kWindowClass, HostWindowProcedures::window) ||
      !register_class(kDispatcherClass, HostWindowProcedures::dispatcher))
    return fail("cannot register the window classes");
  host->dispatcher_ = CreateWindowExW(0, kDispatcherClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, GetModuleHandleW(nullptr), nullptr);
  if (host->dispatcher_ == nullptr) return fail("cannot create the host's message window");
  return host;
}

// Starts the chain without waiting for it: an error returned here means the environment request
// itself failed, while later failures are reported through finish. The handler holds a bare this,
// so the host must still be there when it runs.
Status WebView2Host::create_windows(const EnvironmentFactory& create_environment) {
  auto* done = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      kIidEnvironmentCompletedHandler,
      [this](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        if (FAILED(result) || environment == nullptr) {
          finish(fail(webview2_failure_text(FAILED(result) ? result : E_POINTER)));
          return S_OK;
        }
        environment_ready(environment);
        return S_OK;
      });
  const HRESULT started = create_environment(wide_text(options().profile_dir).c_str(), done);
  // The runtime holds its own reference for as long as it needs the handler; this gives up the one
  // from make_handler.
  done->Release();
  if (FAILED(started)) return fail(webview2_failure_text(started));
  return {};
}

void WebView2Host::environment_ready(ICoreWebView2Environment* environment) {
  environment->AddRef();
  environment_ = environment;
  // The windows are made in table order, so the index passed on is also the view's place in
  // views_. The first failure stops the rest.
  for (std::size_t i = 0; i < options().windows.size(); ++i) {
    if (Status created = create_window(options().windows[i], i); !created) {
      finish(created);
      return;
    }
  }
}

// Makes and places the native window, then asks for its controller, which arrives later in
// controller_ready. def is kept by address, so the options' window table must not change while the
// host lives.
Status WebView2Host::create_window(const WindowDef& def, std::size_t index) {
  auto view = std::make_unique<View>();
  view->host = this;
  view->def = &def;

  DWORD extended = 0;
  if (def.always_on_top) extended |= WS_EX_TOPMOST;
  if (!def.taskbar_button) extended |= WS_EX_TOOLWINDOW;
  if (!def.focusable) extended |= WS_EX_NOACTIVATE;
  DWORD style = WS_CLIPCHILDREN;
  style |= def.decorated ? WS_OVERLAPPEDWINDOW : WS_POPUP;
  if (def.decorated && !def.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);

  const std::wstring title = wide_text(def.title);
  HWND window = CreateWindowExW(extended, kWindowClass, title.c_str(), style, 0, 0, 0, 0, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return fail("cannot create the window " + std::string(def.label));
  ++live_windows_;
  view->window = window;
  // From here on the window procedure finds the view. The View sits on the heap, so moving the
  // unique_ptr into views_ below leaves this address valid.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view.get()));

  // Sizes are logical pixels of the monitor the window starts on.
  const UINT dpi = dpi_of(window);
  view->width = def.width;
  view->height = def.height;
  // A width of 400 at a text scale of 1.25 and 144 DPI gives 750 device pixels. The view keeps the
  // 400, so that later changes of scale start from the unscaled size and do not pile up.
  const int width = scaled(def.width * text_scale_, dpi);
  const int height = scaled(def.height * text_scale_, dpi);
  int x = 0, y = 0;
  if (def.centred) {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // On a work area from 0 to 1920 a window 750 wide starts at 585. Adding work.left keeps it
    // centred beside a taskbar docked at the left.
    x = work.left + (work.right - work.left - width) / 2;
    y = work.top + (work.bottom - work.top - height) / 2;
  } else {
    x = scaled(def.x.value_or(0), dpi);
    y = scaled(def.y.value_or(0), dpi);
  }
  SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  if (def.visible_at_start) {
    ShowWindow(window, def.focusable ? SW_SHOW : SW_SHOWNOACTIVATE);
    if (def.focusable && def.focused_at_creation) SetForegroundWindow(window);
  }
  // Stored before the controller is asked for, because its completion looks the view up by index.
  // It also lets the destructor clean up the window if that request fails.
  views_.push_back(std::move(view));

  auto* done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      kIidControllerCompletedHandler,
      [this, index](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        if (FAILED(result) || controller == nullptr) {
          finish(fail("cannot create the window " + std::string(options().windows[index].label) +
                      ": " + webview2_failure_text(FAILED(result) ? result : E_POINTER)));
          return S_OK;
        }
        controller_ready(index, controller);
        return S_OK;
      });
  const HRESULT started = environment_->CreateCoreWebView2Controller(window, done);
  done->Release();
  if (FAILED(started))
    return fail("cannot create the window " + std::string(def.label) + ": " +
                webview2_failure_text(started));
  return {};
}

// index is the view's place in views_. The controller is only lent by the callback and so gets a
// reference here, while get_CoreWebView2 hands one over by itself. The destructor releases both.
void WebView2Host::controller_ready(std::size_t index, ICoreWebView2Controller* controller) {
  View* view = views_[index].get();
  controller->AddRef();
  view->controller = controller;
  if (FAILED(controller->get_CoreWebView2(&view->webview)) || view->webview == nullptr) {
    finish(fail("cannot create the window " + std::string(view->def->label) + ": no view"));
    return;
  }
  // The order matters: settings, page requests, policy and messages are all set up before the page
  // is loaded, so that its first navigation and first request already meet the handlers.
  configure_view(*view);
  serve_pages(view->webview);
  apply_page_policy(*view);
  carry_messages(*view);
  load_after_bridge_script(index);
}

// Its background, bounds, visibility and settings.
void WebView2Host::configure_view(View& view) {
  if (view.def->transparent) {
    // The background colour is on a newer interface. When the runtime lacks it, the query fails
    // and the view keeps its default background. The alpha of 0 is what makes it see-through.
    ICoreWebView2Controller2* controller2 = nullptr;
    if (SUCCEEDED(view.controller->QueryInterface(kIidController2,
                                                  reinterpret_cast<void**>(&controller2)))) {
      controller2->put_DefaultBackgroundColor(Color{0, 0, 0, 0});
      controller2->Release();
    }
  }
  fit_view(&view);
  // Windows' text size, which the runtime leaves to its host: the page is zoomed by it.
  if (text_scale_ != 1) view.controller->put_ZoomFactor(text_scale_);
  view.controller->put_IsVisible(IsWindowVisible(view.window));

  ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(view.webview->get_Settings(&settings)) && settings != nullptr) {
    const bool dev = options().dev_console;
    settings->put_AreDevToolsEnabled(dev);
    settings->put_AreDefaultContextMenusEnabled(dev);
    settings->put_IsZoomControlEnabled(FALSE);  // no zoom shortcuts in the pages
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->Release();
  }
}

// The pages' requests are answered from memory.
void WebView2Host::serve_pages(ICoreWebView2* webview) {
  EventToken token;
  const std::wstring filter = std::wstring(kWindowsPageOrigin) + L"/*";
  webview->AddWebResourceRequestedFilter(filter.c_str(), WebResourceContext::all);
  auto* serve = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
      kIidWebResourceRequestedHandler,
      [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
        ICoreWebView2WebResourceRequest* request = nullptr;
        if (FAILED(args->get_Request(&request)) || request == nullptr) return S_OK;
        LPWSTR raw = nullptr;
        request->get_Uri(&raw);
        request->Release();
        const std::string uri = take(raw);
        // Returning without a response leaves the request to the runtime's usual handling. An
        // own-origin path that serve_page does not know gets the 404 below instead.
        if (!is_own_origin(uri)) return S_OK;
        const std::string* page = options().serve_page(path_of(uri));
        const std::string_view body = page ? std::string_view(*page) : kPageNotFound;
        // The stream holds its own copy of the bytes, so the body need not outlive this call while
        // the runtime reads.
        IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                            static_cast<UINT>(body.size()));
        if (stream == nullptr) return S_OK;
        ICoreWebView2WebResourceResponse* response = nullptr;
        const HRESULT made =
            page ? environment_->CreateWebResourceResponse(
                       stream, 200, L"OK", L"Content-Type: text/html; charset=utf-8", &response)
                 : environment_->CreateWebResourceResponse(
                       stream, 404, L"Not Found", L"Content-Type: text/plain; charset=utf-8",
                       &response);
        if (SUCCEEDED(made) && response != nullptr) {
          args->put_Response(response);
          response->Release();
        }
        stream->Release();
        return S_OK;
      });
  webview->add_WebResourceRequested(serve, &token);
  serve->Release();
}

// Navigations, new windows and permissions as the page policy decides; a released page may
// leave for the blank page the host sends it to.
void WebView2Host::apply_page_policy(View& view) {
  ICoreWebView2* webview = view.webview;
  EventToken token;
  // One handler serves the main page and its frames. It reads released when a navigation starts,
  // which is why show and hide set the flag before they navigate.
  auto* navigation = make_handler<ICoreWebView2NavigationStartingEventHandler>(
      kIidNavigationStartingHandler,
      [this, target = &view](ICoreWebView2*,
                             ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        LPWSTR raw = nullptr;
        args->get_Uri(&raw);
        if (options().confine_navigation && !allow_navigation(take(raw), target->released))
          args->put_Cancel(TRUE);
        return S_OK;
      });
  webview->add_NavigationStarting(navigation, &token);
  webview->add_FrameNavigationStarting(navigation, &token);
  navigation->Release();

  auto* new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
      kIidNewWindowRequestedHandler,
      [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
        LPWSTR raw = nullptr;
        args->get_Uri(&raw);
        // Handled: no window of ours comes up, whatever the address.
        args->put_Handled(TRUE);
        open_new_window(take(raw));
        return S_OK;
      });
  webview->add_NewWindowRequested(new_window, &token);
  new_window->Release();

  auto* permission = make_handler<ICoreWebView2PermissionRequestedEventHandler>(
      kIidPermissionRequestedHandler,
      [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
        LPWSTR raw = nullptr;
        args->get_Uri(&raw);
        PermissionKind kind = PermissionKind::unknown;
        args->get_PermissionKind(&kind);
        const bool allow = allow_permission(take(raw), permission_of(kind));
        // An explicit answer either way keeps the runtime from asking the user with its own
        // prompt.
        args->put_State(allow ? PermissionState::allow : PermissionState::deny);
        return S_OK;
      });
  webview->add_PermissionRequested(permission, &token);
  permission->Release();
}

// The page's bridge messages go to the bridge, and its answers back to the page.
void WebView2Host::carry_messages(View& view) {
  EventToken token;
  // The handlers outlive this call and so own a copy of the label; an answer looks the view up by
  // it afresh rather than holding a pointer.
  const std::string label(view.def->label);
  auto* message = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      kIidWebMessageReceivedHandler,
      [this, label](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        LPWSTR raw = nullptr;
        args->get_Source(&raw);
        // Every page's message goes on with its address: the bridge refuses other origins.
        const std::string source = take(raw);
        LPWSTR json = nullptr;
        if (FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
        handle_page_message(bridge(), label, source, take(json),
                            [this, label](const std::string& answer) {
                              // A window closed before its answer came has nobody left to tell.
                              (void)post(label, answer);
                            });
        return S_OK;
      });
  view.webview->add_WebMessageReceived(message, &token);
  message->Release();
}

// The page is loaded once its bridge script is in place; the last of them makes the host ready.
void WebView2Host::load_after_bridge_script(std::size_t index) {
  View& view = *views_[index];
  const std::wstring script = wide_text(
      bridge_script(kPageOrigin, options().dev_console, kWebView2PostMessage, features()));
  const std::wstring address = page_address(*view.def);
  // Registration finishes asynchronously. Navigating earlier could create the document without the
  // script, and the page would have no bridge. The script stays registered for later documents
  // too, so a page brought back by show has it again.
  auto* added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      kIidAddScriptCompletedHandler, [this, index, address](HRESULT result, LPCWSTR) -> HRESULT {
        View* target = views_[index].get();
        if (FAILED(result)) {
          finish(fail("cannot create the window " + std::string(target->def->label) +
                      ": the bridge script was refused"));
          return S_OK;
        }
        target->webview->Navigate(address.c_str());
        // Counts the views whose script went in: with three windows the third one reports success.
        // That means loading was asked for, not that the pages have finished loading.
        if (++ready_ == options().windows.size()) finish({});
        return S_OK;
      });
  view.webview->AddScriptToExecuteOnDocumentCreated(script.c_str(), added);
  added->Release();
}

// The entry stays in views_ with a null handle, since indexes and handlers still refer to it; find
// then passes over it.
void WebView2Host::window_destroyed(View& view) {
  view.window = nullptr;
  if (--live_windows_ == 0) last_window_gone();
}

// Null for an unknown label and for a window already destroyed, so a view returned here has a
// window handle. Its controller and webview can still be null while start-up is under way.
WebView2Host::View* WebView2Host::find(std::string_view label) const {
  for (const auto& view : views_)
    if (view->def->label == label && view->window != nullptr) return view.get();
  return nullptr;
}

HWND WebView2Host::window(std::string_view label) const {
  View* view = find(label);
  return view != nullptr ? view->window : nullptr;
}

bool WebView2Host::post_to_loop(std::function<void()> fn) {
  // A message carries no more than a pointer, so the function goes on the heap. Once posted it
  // belongs to the dispatcher procedure, which deletes it; when posting fails it is deleted here
  // and the caller gets false.
  auto* posted = new std::function<void()>(std::move(fn));
  if (!PostMessageW(dispatcher_, kDispatchMessage, 0, reinterpret_cast<LPARAM>(posted))) {
    delete posted;
    return false;
  }
  return true;
}

// WM_QUIT goes to the calling thread's queue, so this must be called on the thread that runs the
// loop.
void WebView2Host::quit_loop() { PostQuitMessage(0); }

// ---------------------------------------------------------------------------------------------
// What the bridge asks for, on the main thread

Status WebView2Host::post(std::string_view label, const std::string& json) {
  View* view = find(label);
  if (view == nullptr || view->webview == nullptr)
    return fail("no page in the window " + std::string(label));
  if (FAILED(view->webview->PostWebMessageAsJson(wide_text(json).c_str())))
    return fail("the page of the window " + std::string(label) + " took no message");
  return {};
}

void WebView2Host::evaluate_script(std::string_view label, const std::string& script) {
  View* view = find(label);
  if (view != nullptr && view->webview != nullptr)
    view->webview->ExecuteScript(wide_text(script).c_str(), nullptr);
}

std::vector<std::string> WebView2Host::window_labels() {
  std::vector<std::string> labels;
  for (const auto& view : views_)
    if (view->window != nullptr) labels.emplace_back(view->def->label);
  return labels;
}

void WebView2Host::set_window_size(std::string_view label, double width, double height) {
  View* view = find(label);
  if (view == nullptr) return;
  // Kept unscaled, so that text_scale_changed can work out the window anew: 300 at a text scale of
  // 1.5 and 96 DPI makes a window 450 wide.
  view->width = width;
  view->height = height;
  const UINT dpi = dpi_of(view->window);
  SetWindowPos(view->window, nullptr, 0, 0, scaled(width * text_scale_, dpi),
               scaled(height * text_scale_, dpi), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A setting changed somewhere: when it was the text size, the pages are zoomed by the new one
// and their windows follow.
void WebView2Host::text_scale_changed() {
  const double scale = system_text_scale();
  // Top-level windows each get the settings broadcast, whatever the setting. The first to see a
  // new text size updates all the views; for the others the scale is already equal.
  if (scale == text_scale_) return;
  text_scale_ = scale;
  for (const auto& view : views_) {
    if (view->window == nullptr) continue;
    if (view->controller != nullptr) view->controller->put_ZoomFactor(text_scale_);
    set_window_size(view->def->label, view->width, view->height);
  }
}

void WebView2Host::announce(std::string_view label, std::string_view text, bool urgent) {
  const View* v = find(label);
  if (v == nullptr) return;
  // A notification that did not go out leaves the page's live regions, which said it too.
  (void)announcer_.announce(v->window, text, urgent);
}

void WebView2Host::drag_window(std::string_view label, int clicks) {
  if (clicks == 1) {
    (void)begin_drag(label);
    return;
  }
  View* view = find(label);
  if (clicks != 2 || view == nullptr || !view->def->resizable) return;
  ShowWindow(view->window, IsZoomed(view->window) ? SW_RESTORE : SW_MAXIMIZE);
}

// ---------------------------------------------------------------------------------------------
// What the application handle asks for, on the main thread

Status WebView2Host::show(std::string_view label) {
  View* view = find(label);
  if (view == nullptr) return fail("no window " + std::string(label));
  if (view->released) {
    view->released = false;
    if (view->webview != nullptr) view->webview->Navigate(page_address(*view->def).c_str());
  }
  ShowWindow(view->window, view->def->focusable ? SW_SHOW : SW_SHOWNOACTIVATE);
  if (view->controller != nullptr) view->controller->put_IsVisible(TRUE);
  return {};
}

Status WebView2Host::hide(std::string_view label) {
  View* view = find(label);
  if (view == nullptr) return fail("no window " + std::string(label));
  ShowWindow(view->window, SW_HIDE);
  if (view->controller != nullptr) view->controller->put_IsVisible(FALSE);
  // The sign-in page has nothing to do while nobody sees it: its memory goes, its storage stays.
  if (view->def->release_page_while_hidden && !view->released && view->webview != nullptr) {
    view->released = true;
    view->webview->Navigate(L"about:blank");
  }
  return {};
}

// x and y are device pixels and go to the window unscaled, unlike the sizes given to
// set_window_size.
Status WebView2Host::move_to(std::string_view label, int x, int y) {
  View* view = find(label);
  if (view == nullptr) return fail("no window " + std::string(label));
  if (!SetWindowPos(view->window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE))
    return fail("cannot move the window " + std::string(label));
  return {};
}

std::optional<MonitorSize> WebView2Host::monitor_of(std::string_view label) {
  View* view = find(label);
  if (view == nullptr) return std::nullopt;
  // The nearest monitor for a window off every screen: the table's place, scaled for a monitor
  // of a higher DPI, can lie beyond a small screen's edge, and the bubble must still come back.
  HMONITOR monitor = MonitorFromWindow(view->window, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) return std::nullopt;
  // Device pixels of the whole monitor, taskbar included. The subtraction matters beyond the first
  // screen: one that spans 1920 to 4480 is 2560 wide.
  return MonitorSize{info.rcMonitor.right - info.rcMonitor.left,
                     info.rcMonitor.bottom - info.rcMonitor.top, text_scale_};
}

Status WebView2Host::begin_drag(std::string_view label) {
  View* view = find(label);
  if (view == nullptr) return fail("no window " + std::string(label));
  // The press that began the drag may have left the mouse captured; the system's move loop needs
  // it released first.
  ReleaseCapture();
  // Stands in for a press on the title bar, so a window without one can be moved too. The default
  // procedure runs the move loop inside this call, which returns when the drag ends.
  SendMessageW(view->window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  return {};
}

}  // namespace dorvex
