/*
 * Runs one portal session over a shared connection: create() asks for it and stores the handle,
 * which subscribe() then uses to pick out this session's signals and the destructor uses to close
 * it. Methods that answer through a Request share a single pending slot, while plain calls run
 * independently of it and of each other. Late answers are stopped by alive_, a shared cell holding
 * the session's address: callbacks keep a weak reference to it and check it before touching the
 * session.
 */
#include "desktop/linux/portal_session.h"

#include <glib/gstdio.h>

#include <utility>

namespace dorvex::portal {
namespace {

struct PendingCall {
  Reply done;
};

// Owns the call's state and frees it on return. The reply and the descriptor list are released
// after done, so done must take its own reference, or a descriptor through reply_fd, to keep
// anything.
void call_finished(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds,
                                                                    result, &error);
  const std::string message = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  if (pending->done) pending->done(reply, fds, message);
  if (reply != nullptr) g_variant_unref(reply);
  if (fds != nullptr) g_object_unref(fds);
}

}  // namespace

// The error text is checked first, so it outweighs the code. Codes other than 0 and 1 count as
// failed.
Verdict verdict_of(const Response& response) {
  if (!response.error.empty()) return Verdict::failed;
  if (response.code == 0) return Verdict::success;
  return response.code == 1 ? Verdict::cancelled : Verdict::failed;
}

void call(GDBusConnection* bus, const char* iface, const char* method, GVariant* params, Reply done,
          std::chrono::milliseconds limit) {
  g_dbus_connection_call_with_unix_fd_list(bus, kBusName, kObjectPath, iface, method, params,
                                           nullptr, G_DBUS_CALL_FLAGS_NONE,
                                           static_cast<int>(limit.count()), nullptr, nullptr,
                                           call_finished, new PendingCall{std::move(done)});
}

int reply_fd(GVariant* reply, GUnixFDList* fds) {
  if (reply == nullptr || fds == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(h)")))
    return -1;
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  // GIO returns a duplicate, so the descriptor stays open after the list is released and the
  // caller has to close it.
  return g_unix_fd_list_get(fds, index, nullptr);
}

// Ends the builder, so other options must be added before this. The result is a floating
// reference, which the enclosing g_variant_new takes over.
GVariant* options_with_token(const char* handle_token, GVariantBuilder& options) {
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token));
  return g_variant_builder_end(&options);
}

// Points at the session's handle instead of copying it, so a subscription made before create() has
// answered starts to match once the handle is set.
struct Session::Subscription {
  std::function<void(const char*, GVariant*)> heard;
  std::string* handle;
};

Session::Session(std::shared_ptr<Connection> connection, const char* iface)
    : connection_(std::move(connection)), iface_(iface) {}

// The order matters: callbacks are disarmed first, then the request and the signals are dropped,
// and only then is the session closed, while connection_ still holds the bus.
Session::~Session() {
  *alive_ = nullptr;
  cancel_request();
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus(), id);
  if (!handle_.empty()) {
    // The desktop ends what the session holds (its indicator, the keys it grabbed) at once.
    g_dbus_connection_call(bus(), kBusName, handle_.c_str(), "org.freedesktop.portal.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
    // Close is only queued by the call above; if this was the last owner, the connection is closed
    // right after, so the message is sent out first.
    g_dbus_connection_flush_sync(bus(), nullptr, nullptr);
  }
}

template <typename F>
auto Session::guarded(F f) {
  // Both checks count: the cell may be freed, or it may be kept alive by a callback still running
  // and already hold null.
  return [alive = std::weak_ptr<Session*>(alive_), f = std::move(f)](auto&&... args) {
    if (auto self = alive.lock(); self && *self) f(std::forward<decltype(args)>(args)...);
  };
}

void Session::create(const std::function<void(GVariantBuilder&)>& options,
                     std::function<void(const Response&)> done, std::function<void()> closed) {
  const std::string session_token = new_token();
  request(
      iface_.c_str(), "CreateSession",
      [&](const char* handle_token) {
        // Runs inside request(), before create() returns, which is why capturing session_token and
        // options by reference works.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        if (options) options(builder);
        g_variant_builder_add(&builder, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        return g_variant_new("(@a{sv})", options_with_token(handle_token, builder));
      },
      [this, done = std::move(done), closed = std::move(closed)](const Response& response) {
        if (verdict_of(response) != Verdict::success) return done(response);
        handle_ = lookup_string(response.results, "session_handle");
        if (handle_.empty()) {
          // The portal reported code 0 here, so code and error are both changed to make verdict_of
          // say failed.
          Response none = response;
          none.code = 2;
          none.error = "the portal gave no session";
          return done(none);
        }
        // The desktop may end the session later (the user stops it from its indicator).
        if (closed) {
          // Listens on the session's own object path, so no check of the handle is needed. The
          // subscription owns the copy of closed and frees it when dropped.
          subscriptions_.push_back(g_dbus_connection_signal_subscribe(
              bus(), nullptr, "org.freedesktop.portal.Session", "Closed", handle_.c_str(), nullptr,
              G_DBUS_SIGNAL_FLAGS_NONE,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant*,
                 gpointer data) noexcept { (*static_cast<std::function<void()>*>(data))(); },
              new std::function<void()>(std::move(closed)),
              [](gpointer data) { delete static_cast<std::function<void()>*>(data); }));
        }
        // Comes last, so that handle() is set and the end of the session is already being heard
        // when done runs.
        done(response);
      });
}

void Session::request(const char* iface, const char* method,
                      const std::function<GVariant*(const char* handle_token)>& params,
                      std::function<void(const Response&)> done) {
  // create() uses this slot too: a request made before it has answered cancels the creation, and
  // its done never runs.
  cancel_request();
  pending_ = call_with_request(*connection_, iface, method, params, guarded(std::move(done)));
}

void Session::cancel_request() {
  // The slot is emptied before the call. It may still hold the cancel function of an answered
  // request, which does nothing.
  if (auto cancel = std::exchange(pending_, nullptr)) cancel();
}

// cancel_request() does not affect these calls; they end with a reply, an error or the time limit.
void Session::call(const char* iface, const char* method, GVariant* params, Reply done,
                   std::chrono::milliseconds limit) {
  portal::call(
      bus(), iface, method, params,
      [alive = std::weak_ptr<Session*>(alive_), done = std::move(done)](
          GVariant* reply, GUnixFDList* fds, const std::string& error) {
        auto self = alive.lock();
        if (self && *self && done) return done(reply, fds, error);
        // Nobody to hand a descriptor to: it is closed here.
        if (int fd = reply_fd(reply, fds); fd >= 0) g_close(fd, nullptr);
      },
      limit);
}

void Session::subscribe(const char* iface, const char* signal,
                        std::function<void(const char* signal, GVariant* parameters)> heard) {
  auto subscription = std::make_unique<Subscription>(Subscription{std::move(heard), &handle_});
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      bus(), nullptr, iface, signal, kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
         GVariant* parameters, gpointer data) noexcept {
        // Signals for every session on the portal's object arrive here, so the handle is compared;
        // while it is empty, none can be ours.
        auto& s = *static_cast<Subscription*>(data);
        // Every signal of these interfaces names its session first.
        if (s.handle->empty() || g_variant_n_children(parameters) == 0) return;
        GVariant* first = g_variant_get_child_value(parameters, 0);
        // The type is tested before the string is read, so a signal with another first argument is
        // ignored.
        const bool ours = g_variant_is_of_type(first, G_VARIANT_TYPE_OBJECT_PATH) &&
                          *s.handle == g_variant_get_string(first, nullptr);
        g_variant_unref(first);
        if (ours) s.heard(name, parameters);
      },
      subscription.get(), nullptr));
  // GDBus holds only the raw pointer; moving the unique_ptr leaves the object where it is, and it
  // lives until the session has unsubscribed.
  heard_.push_back(std::move(subscription));
}

}  // namespace dorvex::portal
