#include "host/platform/linux/gtk_host.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's macro, not our Status.
#undef Status

#include <cstdio>
#include <future>

#include "host/bridge_script.h"
#include "host/page_policy.h"
#include "host/platform/linux/orb_painter.h"

namespace dorvex {

// ---------------------------------------------------------------------------------------------
struct GtkHost::Window {
  ~Window() {
    if (orb_timer) g_source_remove(orb_timer);
  }
  GtkHost* host = nullptr;
  const WindowDef* def = nullptr;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The page is unloaded while the window is hidden (WindowDef::release_page_while_hidden).
  bool released = false;
  // The last primary-button press on the view: a drag region's move starts from it.
  double press_root_x = 0, press_root_y = 0;
  guint32 press_time = 0;
  // The orb the host draws over the page's top-left corner, for a page that asked (show_orb).
  bool orb_shown = false;
  guint orb_timer = 0;
  // Out of the window manager's hands (HostOptions::unmanaged_overlays): the host moves it itself,
  // from where it was when a move began.
  bool unmanaged = false;
  bool moving = false;
  int move_origin_x = 0, move_origin_y = 0;
};

namespace {

template <typename F>
void post_to_main(F fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) noexcept -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); });
}

// WebKit's transport for the page-side bridge: a message handler whose promise resolves with the
// value the host replies with.
constexpr std::string_view kPostMessage =
    "((channel) => (message) => channel.postMessage(message))"
    "(window.webkit.messageHandlers.hostBridge)";

// The answer is made in the context the message arrived in: WebKit lets that one go once the
// pages fall quiet, where a context of our own would keep a second VM in the client for good.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  g_object_unref(context);
  webkit_script_message_reply_unref(reply);
}

}  // namespace

struct HostCallbacks {
  static void serve(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto* host = static_cast<GtkHost*>(data);
    const std::string* page =
        host->options_.serve_page(webkit_uri_scheme_request_get_path(request));
    const std::string_view bytes = page != nullptr ? std::string_view(*page) : kPageNotFound;
    GBytes* body = g_bytes_new_static(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    if (page != nullptr) {
      webkit_uri_scheme_response_set_content_type(response, "text/html");
    } else {
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
  }

  static gboolean message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    char* json = jsc_value_to_json(value, 0);
    std::string text = json ? json : "";
    g_free(json);
    const char* uri = webkit_web_view_get_uri(w->view);
    webkit_script_message_reply_ref(reply);
    auto* context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
    try {
      w->host->bridge_->handle_message(
          w->def->label, uri ? uri : "", text,
          [reply, context](const std::string& envelope) { send_reply(reply, context, envelope); });
    } catch (...) {
      // The bridge answers its own failures; only a failure to allocate can end up here.
    }
    return TRUE;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      w->host->open_in_browser(new_window_address(address));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (w->host->options_.confine_navigation && !allow_navigation(address, w->released)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // window.open asks for a new view: the pages never get one.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    w->host->open_in_browser(new_window_address(uri ? uri : ""));
    return nullptr;
  }

  static Permission permission_asked(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      if (webkit_user_media_permission_is_for_video_device(media)) return Permission::camera;
      if (webkit_user_media_permission_is_for_audio_device(media)) return Permission::microphone;
      return Permission::other;
    }
    if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return Permission::device_list;
    return Permission::other;
  }

  static gboolean permission(WebKitWebView* view, WebKitPermissionRequest* request,
                             gpointer) noexcept {
    const char* uri = webkit_web_view_get_uri(view);
    if (allow_permission(uri ? uri : "", permission_asked(request)))
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    if (event->button == 1) {
      w->press_root_x = event->x_root;
      w->press_root_y = event->y_root;
      w->press_time = event->time;
    }
    return FALSE;
  }

  // The desktop's animations off (its reduced motion, which WebKit tells the pages too): the orb
  // holds its first phase and its timer rests.
  static bool animations_on(GtkWidget* widget) {
    gboolean on = TRUE;
    g_object_get(gtk_widget_get_settings(widget), "gtk-enable-animations", &on, nullptr);
    return on != FALSE;
  }

  // Over the page, after WebKit has drawn it.
  static gboolean draw_orb(GtkWidget* widget, cairo_t* cr, gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    if (!w->orb_shown) return FALSE;
    cairo_save(cr);
    cairo_scale(cr, 0.5, 0.5);
    const bool still = !animations_on(widget);
    paint_orb(cr, still ? 0.0 : orb_phase(static_cast<double>(g_get_monotonic_time()) / 1000.0));
    cairo_restore(cr);
    return FALSE;
  }

  static gboolean orb_tick(gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    gtk_widget_queue_draw_area(GTK_WIDGET(w->view), 0, 0, kOrbSize, kOrbSize);
    return G_SOURCE_CONTINUE;
  }

  // Shown and on screen: redrawn from the timer; otherwise the timer rests.
  static void pace_orb(GtkHost::Window& w) {
    bool moving = w.orb_shown && gtk_widget_get_mapped(GTK_WIDGET(w.view)) &&
                  animations_on(GTK_WIDGET(w.view));
    if (moving && !w.orb_timer) {
      w.orb_timer = g_timeout_add(kOrbFrameMs, orb_tick, &w);
    } else if (!moving && w.orb_timer) {
      g_source_remove(w.orb_timer);
      w.orb_timer = 0;
    }
  }

  static void mapped(GtkWidget*, gpointer data) noexcept {
    pace_orb(*static_cast<GtkHost::Window*>(data));
  }

  // A page that loads anew has the orb hidden until it shows it again.
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    if (event != WEBKIT_LOAD_STARTED || !w->orb_shown) return;
    w->orb_shown = false;
    pace_orb(*w);
    gtk_widget_queue_draw_area(GTK_WIDGET(w->view), 0, 0, kOrbSize, kOrbSize);
  }

  // An unmanaged window's move: the pointer is grabbed for the window while the button is held.
  static gboolean move_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    if (!w->moving) return FALSE;
    // A release the window never saw (it was hidden meanwhile, say) ends the move too.
    if (!(event->state & GDK_BUTTON1_MASK)) return move_end(widget, nullptr, data);
    gtk_window_move(GTK_WINDOW(w->widget),
                    w->move_origin_x + static_cast<int>(event->x_root - w->press_root_x),
                    w->move_origin_y + static_cast<int>(event->y_root - w->press_root_y));
    return TRUE;
  }

  static gboolean move_end(GtkWidget* widget, GdkEvent*, gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    if (!w->moving) return FALSE;
    w->moving = false;
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    return TRUE;
  }

  static void destroyed(GtkWidget*, gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    w->host->window_destroyed(w);
  }
};

GtkHost::GtkHost(HostOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

GtkHost::~GtkHost() = default;

Result<std::shared_ptr<GtkHost>> GtkHost::create(HostOptions options) {
  if (!options.serve_page || options.commands.empty()) return fail("host options are incomplete");
  std::shared_ptr<GtkHost> host(new GtkHost(std::move(options)));
  host->bridge_ = std::make_unique<Bridge>(*host, std::move(host->options_.commands),
                                           host->options_.dev_console);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", host->options_.profile_dir.c_str(), "base-cache-directory",
      host->options_.cache_dir.c_str(), nullptr);
  if (!data) return fail("cannot create the webview profile in " + host->options_.profile_dir);
  host->context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!host->context_) return fail("cannot create the web context");
  // Two small pages of our own: no memory cache or page cache of pages gone by.
  webkit_web_context_set_cache_model(host->context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(host->context_, std::string(kPageScheme).c_str(),
                                         HostCallbacks::serve, host.get(), nullptr);
  auto* security = webkit_web_context_get_security_manager(host->context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kPageScheme).c_str());
  return host;
}

Status GtkHost::create_windows() {
  for (const auto& def : options_.windows) {
    auto created = create_window(def);
    if (!created) return created;
  }
  return {};
}

Status GtkHost::create_window(const WindowDef& def) {
  auto w = std::make_unique<Window>();
  w->host = this;
  w->def = &def;

  w->content = webkit_user_content_manager_new();
  std::string script = bridge_script(kPageOrigin, options_.dev_console, kPostMessage, features());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, user_script);
  webkit_user_script_unref(user_script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          w->content, "hostBridge", nullptr))
    return fail("cannot register the page bridge for window " + std::string(def.label));
  g_signal_connect(w->content, "script-message-with-reply-received::hostBridge",
                   G_CALLBACK(HostCallbacks::message), w.get());

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-javascript", TRUE, "enable-media-stream", TRUE, "enable-webaudio",
               TRUE, "media-playback-requires-user-gesture", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, nullptr);
  // No page of ours speaks: without the API nothing reaches the speech engine.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "SpeechSynthesisAPI") == 0)
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);

  // Without a GPU, WebKit's accelerated path composites through a software GL stack: painting
  // straight into shared memory costs less memory and less CPU.
  if (options_.software_rendering)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Every later view shares the first one's web process.
  if (!windows_.empty())
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                           windows_.front()->view, "user-content-manager",
                                           w->content, "settings", settings, nullptr));
  else
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", w->content, "settings", settings,
                                           nullptr));
  g_object_unref(settings);
  if (!w->view) return fail("cannot create the webview for window " + std::string(def.label));

  // A window manager that ignores where a window asks to be still leaves an override-redirect
  // window where it is: it stays above the managed ones and gets no focus from a click.
  w->unmanaged = options_.unmanaged_overlays && def.always_on_top && !def.focusable;
  GtkWidget* win = gtk_window_new(w->unmanaged ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  w->widget = win;
  gtk_window_set_title(GTK_WINDOW(win), std::string(def.title).c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), def.decorated);
  gtk_window_set_resizable(GTK_WINDOW(win), def.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(win), def.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), !def.taskbar_button);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), !def.taskbar_button);
  if (!def.focusable) {
    gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
  }
  gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(def.width),
                              static_cast<int>(def.height));
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(def.width),
                              static_cast<int>(def.height));
  if (def.centred) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (def.x && def.y)
    gtk_window_move(GTK_WINDOW(win), static_cast<int>(*def.x), static_cast<int>(*def.y));
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  if (options_.window_icon) options_.window_icon(win);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  // Files dropped on a window are not the page's: the view takes none.
  gtk_drag_dest_unset(GTK_WIDGET(w->view));

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(HostCallbacks::decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(HostCallbacks::create), w.get());
  g_signal_connect(w->view, "permission-request", G_CALLBACK(HostCallbacks::permission), w.get());
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(HostCallbacks::button_press), w.get());
  g_signal_connect_after(w->view, "draw", G_CALLBACK(HostCallbacks::draw_orb), w.get());
  g_signal_connect(w->view, "map", G_CALLBACK(HostCallbacks::mapped), w.get());
  g_signal_connect(w->view, "unmap", G_CALLBACK(HostCallbacks::mapped), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(HostCallbacks::load_changed), w.get());
  g_signal_connect(win, "destroy", G_CALLBACK(HostCallbacks::destroyed), w.get());
  if (w->unmanaged) {
    gtk_widget_add_events(win, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(win, "motion-notify-event", G_CALLBACK(HostCallbacks::move_motion), w.get());
    g_signal_connect(win, "button-release-event", G_CALLBACK(HostCallbacks::move_end), w.get());
    g_signal_connect(win, "grab-broken-event", G_CALLBACK(HostCallbacks::move_end), w.get());
  }

  load_page(*w);
  gtk_widget_show(GTK_WIDGET(w->view));
  if (def.visible_at_start) {
    gtk_widget_show(win);
    if (def.focused_at_creation && def.focusable) gtk_window_present(GTK_WINDOW(win));
  } else {
    gtk_widget_realize(win);
  }
  windows_.push_back(std::move(w));
  return {};
}

void GtkHost::load_page(Window& w) {
  std::string uri = std::string(kPageOrigin) + std::string(w.def->page);
  if (w.def->page.find("://") != std::string_view::npos) uri = w.def->page;
  webkit_web_view_load_uri(w.view, uri.c_str());
}

void GtkHost::window_destroyed(Window* w) {
  std::erase_if(windows_, [w](const auto& p) { return p.get() == w; });
  if (windows_.empty()) {
    if (last_window_closed_)
      last_window_closed_();
    else
      gtk_main_quit();
  }
}

GtkHost::Window* GtkHost::find(std::string_view label) const {
  for (const auto& w : windows_)
    if (w->def->label == label) return w.get();
  return nullptr;
}

WebKitWebView* GtkHost::view(std::string_view label) const {
  auto* w = find(label);
  return w ? w->view : nullptr;
}

GtkWidget* GtkHost::window(std::string_view label) const {
  auto* w = find(label);
  return w ? w->widget : nullptr;
}

void GtkHost::listen(std::string event, Bridge::Listener listener) {
  bridge_->listen(std::move(event), std::move(listener));
}

Status GtkHost::emit(std::string_view event, std::string_view payload_json) {
  return bridge_->emit(event, payload_json);
}

Status GtkHost::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return {};
  }
  if (!loop_running_) return fail("the event loop is no longer running");
  // The pool's last tasks may post while the host is being destroyed: they find nobody.
  auto self = weak_from_this().lock();
  if (!self) return fail("the host is closing");
  post_to_main([self = std::move(self), fn = std::move(fn)] { fn(); });
  return {};
}

// ---------------------------------------------------------------------------------------------
// Windows

std::vector<std::string> GtkHost::window_labels() {
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.emplace_back(w->def->label);
  return labels;
}

void GtkHost::evaluate_script(std::string_view label, const std::string& script) {
  if (auto* w = find(label))
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void GtkHost::open_in_browser(const std::string& address) {
  // Nobody waits for an answer: a failure to open is dropped.
  if (!address.empty() && options_.open_external) (void)options_.open_external(address);
}

Status GtkHost::open_external(const std::string& address) {
  if (!options_.open_external) return fail("no handler can open " + address);
  return options_.open_external(address);
}

void GtkHost::set_window_size(std::string_view label, double width, double height) {
  auto* found = find(label);
  if (!found) return;
  Window& w = *found;
  // GTK 3 sizes are logical pixels; the scale factor is applied by GDK.
  int iw = static_cast<int>(width), ih = static_cast<int>(height);
  // A fixed-size GTK window takes its size from the view's natural width, which follows the
  // page's viewport, so it could grow but never shrink again. The window stays undecorated, so
  // the user still has no handle to resize it.
  gtk_window_set_resizable(GTK_WINDOW(w.widget), TRUE);
  gtk_widget_set_size_request(GTK_WIDGET(w.view), iw, ih);
  gtk_window_resize(GTK_WINDOW(w.widget), iw, ih);
}

bool GtkHost::show_orb(std::string_view label, bool shown) {
  auto* w = find(label);
  if (!w) return false;
  if (w->orb_shown != shown) {
    w->orb_shown = shown;
    HostCallbacks::pace_orb(*w);
    gtk_widget_queue_draw_area(GTK_WIDGET(w->view), 0, 0, kOrbSize, kOrbSize);
  }
  return true;
}

bool GtkHost::orb_moving(std::string_view label) const {
  auto* w = find(label);
  return w && w->orb_timer != 0;
}

void GtkHost::drag_window(std::string_view label, int clicks) {
  auto* found = find(label);
  if (!found) return;
  Window& w = *found;
  if (clicks == 2) {
    if (!w.def->resizable) return;
    GtkWindow* win = GTK_WINDOW(w.widget);
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
    return;
  }
  if (clicks != 1) return;
  // A quick click may be over before the message arrives: a move started then would stick the
  // window to the pointer, so start only while the button is still held.
  GdkWindow* gdk_win = gtk_widget_get_window(w.widget);
  if (!gdk_win) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_win));
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_win, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return;
  if (w.unmanaged) {
    move_with_pointer(w);
    return;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(w.widget), 1, static_cast<int>(w.press_root_x),
                             static_cast<int>(w.press_root_y), w.press_time);
}

// No window manager moves an override-redirect window: the host follows the pointer itself.
void GtkHost::move_with_pointer(Window& w) {
  GdkWindow* gdk_win = gtk_widget_get_window(w.widget);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_win));
  if (gdk_seat_grab(seat, gdk_win, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr,
                    nullptr, nullptr) != GDK_GRAB_SUCCESS)
    return;
  gdk_window_get_origin(gdk_win, &w.move_origin_x, &w.move_origin_y);
  w.moving = true;
}

bool GtkHost::has_window(std::string_view label) {
  if (on_main_thread()) return find(label) != nullptr;
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  if (!run_on_main([this, l = std::string(label), done] { done->set_value(find(l) != nullptr); }))
    return false;
  return answer.get();
}

Status GtkHost::hide_window(std::string_view label) {
  return run_on_main([this, l = std::string(label)] {
    auto* w = find(l);
    if (!w) return;
    gtk_widget_hide(w->widget);
    if (w->def->release_page_while_hidden && !w->released) {
      w->released = true;
      webkit_web_view_load_uri(w->view, "about:blank");
    }
  });
}

Status GtkHost::show_window(std::string_view label) {
  return run_on_main([this, l = std::string(label)] {
    auto* w = find(l);
    if (!w) return;
    if (w->released) {
      w->released = false;
      load_page(*w);
    }
    gtk_widget_show(w->widget);
  });
}

Result<std::optional<MonitorSize>> GtkHost::current_monitor(std::string_view label) {
  auto query = [this, l = std::string(label)]() -> std::optional<MonitorSize> {
    auto* w = find(l);
    if (!w) return std::nullopt;
    GdkWindow* gdk_win = gtk_widget_get_window(w->widget);
    if (!gdk_win) return std::nullopt;
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_win), gdk_win);
    if (!monitor) return std::nullopt;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorSize{geometry.width * scale, geometry.height * scale};
  };
  if (on_main_thread()) return query();
  auto done = std::make_shared<std::promise<std::optional<MonitorSize>>>();
  auto answer = done->get_future();
  if (auto posted = run_on_main([query, done] { done->set_value(query()); }); !posted)
    return fail(posted.error());
  return answer.get();
}

Status GtkHost::set_outer_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return run_on_main([this, l = std::string(label), x, y] {
    auto* w = find(l);
    if (!w) return;
    // The position is physical; GTK 3 moves in logical pixels.
    int scale = gtk_widget_get_scale_factor(w->widget);
    gtk_window_move(GTK_WINDOW(w->widget), x / scale, y / scale);
  });
}

Status GtkHost::start_dragging(std::string_view label) {
  return run_on_main([this, l = std::string(label)] {
    auto* w = find(l);
    if (!w) return;
    GdkDisplay* display = gtk_widget_get_display(w->widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->widget), 1, x, y, GDK_CURRENT_TIME);
  });
}

bool places_windows_itself(std::string_view window_manager_name) {
  return window_manager_name == "wlroots wm";
}

std::string window_manager_name() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen || !GDK_IS_X11_SCREEN(screen)) return {};
  const char* name = gdk_x11_screen_get_window_manager_name(screen);
  // GDK's answer when no window manager says its name.
  if (!name || std::string_view(name) == "unknown") return {};
  return name;
}

}  // namespace dorvex
