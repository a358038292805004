#include "host/platform/linux/gtk_host.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's macro, not our Status.
#undef Status

#include <algorithm>
#include <cstdio>
#include <optional>

#include "host/bridge_script.h"
#include "host/page_policy.h"
#include "host/platform/linux/orb_painter.h"
#include "host/platform/linux/unmanaged_move.h"

namespace dorvex {

// ---------------------------------------------------------------------------------------------
struct GtkHost::Window {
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
  std::optional<OrbPacer> orb;
  // The size the table or the page asked for, in the page's own pixels; the window is this times
  // the desktop's text scaling, which WebKitGTK zooms the page by.
  double width = 0, height = 0;
  bool sized_by_page = false;
  // Out of the window manager's hands (HostOptions::unmanaged_overlays): the host moves it itself.
  std::optional<UnmanagedMove> unmanaged;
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
        host->options().serve_page(webkit_uri_scheme_request_get_path(request));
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
      w->host->bridge().handle_message(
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
      w->host->open_new_window(address);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (w->host->options().confine_navigation && !allow_navigation(address, w->released)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // window.open asks for a new view: the pages never get one.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    w->host->open_new_window(uri ? uri : "");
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

  // Over the page, after WebKit has drawn it.
  static gboolean draw_orb(GtkWidget*, cairo_t* cr, gpointer data) noexcept {
    static_cast<GtkHost::Window*>(data)->orb->draw(cr);
    return FALSE;
  }

  static void mapped(GtkWidget*, gpointer data) noexcept {
    static_cast<GtkHost::Window*>(data)->orb->view_mapped_changed();
  }

  // A page that loads anew has the orb hidden until it shows it again.
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    if (event == WEBKIT_LOAD_STARTED) static_cast<GtkHost::Window*>(data)->orb->show(false);
  }

  static void destroyed(GtkWidget*, gpointer data) noexcept {
    auto* w = static_cast<GtkHost::Window*>(data);
    w->host->window_destroyed(w);
  }
};

GtkHost::GtkHost(HostOptions options) : DesktopHost(std::move(options)) {}

GtkHost::~GtkHost() {
  if (dpi_handler_ != 0) g_signal_handler_disconnect(gtk_settings_get_default(), dpi_handler_);
  close_bridge();
}

Result<std::shared_ptr<GtkHost>> GtkHost::create(HostOptions options) {
  if (!options.serve_page || options.commands.empty()) return fail("host options are incomplete");
  std::shared_ptr<GtkHost> host(new GtkHost(std::move(options)));
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", host->options().profile_dir.c_str(), "base-cache-directory",
      host->options().cache_dir.c_str(), nullptr);
  if (!data) return fail("cannot create the webview profile in " + host->options().profile_dir);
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

double text_scale_of_xft_dpi(int xft_dpi) {
  // GTK's default, when nothing sets it, is -1; WebKitGTK zooms by the dots per inch over 96.
  if (xft_dpi <= 0) return 1;
  return std::clamp(xft_dpi / 1024.0 / 96.0, 0.5, 4.0);
}

double GtkHost::text_scale() const {
  gint dpi = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
  return text_scale_of_xft_dpi(dpi);
}

// The desktop's text scaling changed (GNOME's text scaling factor, as XSETTINGS tells GTK):
// WebKitGTK zooms the pages by it, so the windows and the orb follow.
void GtkHost::text_scale_changed() {
  const double scale = text_scale();
  for (const auto& w : windows_) {
    if (w->orb) w->orb->set_scale(scale);
    if (!w->view || !w->widget) continue;
    if (w->sized_by_page) {
      set_window_size(w->def->label, w->width, w->height);
      continue;
    }
    // As set_window_size does: a fixed window would not shrink below the view's natural size,
    // which is the old one. Undecorated, the window still shows the user no handle to resize it.
    const int iw = static_cast<int>(w->width * scale), ih = static_cast<int>(w->height * scale);
    gtk_window_set_resizable(GTK_WINDOW(w->widget), TRUE);
    gtk_widget_set_size_request(GTK_WIDGET(w->view), iw, ih);
    gtk_window_resize(GTK_WINDOW(w->widget), iw, ih);
  }
}

Status GtkHost::create_windows() {
  if (dpi_handler_ == 0)
    dpi_handler_ = g_signal_connect_swapped(
        gtk_settings_get_default(), "notify::gtk-xft-dpi",
        G_CALLBACK(+[](GtkHost* host) noexcept { host->text_scale_changed(); }), this);
  Status created;
  for (const auto& def : options().windows) {
    created = create_window(def);
    if (!created) break;
  }
  finish(created);
  return created;
}

Status GtkHost::create_window(const WindowDef& def) {
  auto w = std::make_unique<Window>();
  w->host = this;
  w->def = &def;

  w->content = webkit_user_content_manager_new();
  std::string script = bridge_script(kPageOrigin, options().dev_console, kPostMessage, features());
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
  if (options().software_rendering)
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
  const bool unmanaged = options().unmanaged_overlays && def.always_on_top && !def.focusable;
  GtkWidget* win = gtk_window_new(unmanaged ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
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
  w->width = def.width;
  w->height = def.height;
  const double scale = text_scale();
  gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(def.width * scale),
                              static_cast<int>(def.height * scale));
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(def.width * scale),
                              static_cast<int>(def.height * scale));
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
  w->orb.emplace(GTK_WIDGET(w->view));
  w->orb->set_scale(scale);
  if (unmanaged) w->unmanaged.emplace(win);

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
  if (windows_.empty()) last_window_gone();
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

bool GtkHost::post_to_loop(std::function<void()> fn) {
  post_to_main(std::move(fn));
  return true;
}

void GtkHost::quit_loop() { gtk_main_quit(); }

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

void GtkHost::set_window_size(std::string_view label, double width, double height) {
  auto* found = find(label);
  if (!found) return;
  Window& w = *found;
  w.width = width;
  w.height = height;
  w.sized_by_page = true;
  // GTK 3 sizes are logical pixels; the scale factor is applied by GDK. The page's pixels are
  // zoomed by the text scaling.
  const double scale = text_scale();
  int iw = static_cast<int>(width * scale), ih = static_cast<int>(height * scale);
  // A fixed-size GTK window takes its size from the view's natural width, which follows the
  // page's viewport, so it could grow but never shrink again. The window stays undecorated, so
  // the user still has no handle to resize it.
  gtk_window_set_resizable(GTK_WINDOW(w.widget), TRUE);
  gtk_widget_set_size_request(GTK_WIDGET(w.view), iw, ih);
  gtk_window_resize(GTK_WINDOW(w.widget), iw, ih);
}

void GtkHost::announce(std::string_view label, std::string_view text, bool urgent) {
  auto* w = find(label);
  if (!w) return;
  // The window's own object: what a screen reader knows of a window that never has the focus.
  AtkObject* accessible = gtk_widget_get_accessible(w->widget);
  if (accessible == nullptr) return;
  const std::string said(text);
  // ATK 2.50 and later carry how urgent it is ("notification"; Debian 13); Debian 12's 2.46 has
  // only the polite "announcement". Looked up by name, since the older headers lack the newer.
  constexpr int kPolite = 1, kAssertive = 2;  // AtkLive
  if (g_signal_lookup("notification", ATK_TYPE_OBJECT) != 0)
    g_signal_emit_by_name(accessible, "notification", said.c_str(), urgent ? kAssertive : kPolite);
  else if (g_signal_lookup("announcement", ATK_TYPE_OBJECT) != 0)
    g_signal_emit_by_name(accessible, "announcement", said.c_str());
}

bool GtkHost::show_orb(std::string_view label, bool shown) {
  auto* w = find(label);
  if (!w) return false;
  w->orb->show(shown);
  return true;
}

bool GtkHost::orb_moving(std::string_view label) const {
  auto* w = find(label);
  return w && w->orb->moving();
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
    w.unmanaged->begin(w.press_root_x, w.press_root_y);
    return;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(w.widget), 1, static_cast<int>(w.press_root_x),
                             static_cast<int>(w.press_root_y), w.press_time);
}

// ---------------------------------------------------------------------------------------------
// What the application handle asks for, on the main thread

Status GtkHost::hide(std::string_view label) {
  auto* w = find(label);
  if (!w) return fail("no window " + std::string(label));
  gtk_widget_hide(w->widget);
  if (w->def->release_page_while_hidden && !w->released) {
    w->released = true;
    webkit_web_view_load_uri(w->view, "about:blank");
  }
  return {};
}

Status GtkHost::show(std::string_view label) {
  auto* w = find(label);
  if (!w) return fail("no window " + std::string(label));
  if (w->released) {
    w->released = false;
    load_page(*w);
  }
  gtk_widget_show(w->widget);
  return {};
}

std::optional<MonitorSize> GtkHost::monitor_of(std::string_view label) {
  auto* w = find(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk_win = gtk_widget_get_window(w->widget);
  if (!gdk_win) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_win), gdk_win);
  if (!monitor) return std::nullopt;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return MonitorSize{geometry.width * scale, geometry.height * scale, text_scale()};
}

Status GtkHost::move_to(std::string_view label, int x, int y) {
  auto* w = find(label);
  if (!w) return fail("no window " + std::string(label));
  // The position is physical; GTK 3 moves in logical pixels.
  int scale = gtk_widget_get_scale_factor(w->widget);
  gtk_window_move(GTK_WINDOW(w->widget), x / scale, y / scale);
  return {};
}

Status GtkHost::begin_drag(std::string_view label) {
  auto* w = find(label);
  if (!w) return fail("no window " + std::string(label));
  GdkDisplay* display = gtk_widget_get_display(w->widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w->widget), 1, x, y, GDK_CURRENT_TIME);
  return {};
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
