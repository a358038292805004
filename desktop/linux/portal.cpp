/*
 * Talks to the desktop portal through blocking calls, which open the connection, register the app
 * id and read properties, and through asynchronous requests. A request's answer comes as a signal
 * on an object path worked out beforehand from the bus name and a random token; the method's own
 * reply matters only when it is an error. A shared PendingRequest joins signal, reply and
 * cancellation, and its answered flag lets just the first of them count. Nothing locks that state,
 * so a request is started, answered and cancelled on one thread.
 */
#include "desktop/linux/portal.h"

#include <memory>
#include <string_view>
#include <utility>

namespace dorvex::portal {
namespace {

// bus is borrowed, so the connection must outlive a request that can still be cancelled. A
// subscription of 0 means there is none to drop.
struct PendingRequest {
  GDBusConnection* bus;
  guint subscription = 0;
  std::function<void(const Response&)> done;
  bool answered = false;
};
// The signal subscription and the call each hold one of these until they are done with it.
using Holder = std::shared_ptr<PendingRequest>;

void finish(PendingRequest& pending, const Response& response) {
  if (pending.answered) return;
  pending.answered = true;
  // The subscription's holder is freed later, from the main loop.
  if (pending.subscription != 0)
    g_dbus_connection_signal_unsubscribe(pending.bus, std::exchange(pending.subscription, 0));
  // Moved out first, so its captures are freed when this returns; a cancel made from inside the
  // callback finds the request answered and does nothing.
  auto done = std::move(pending.done);
  pending.done = nullptr;
  if (done) done(response);
}

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) noexcept {
  const Holder pending = *static_cast<Holder*>(data);
  Response response;
  GVariant* results = nullptr;
  // The @ yields results as a new reference, released only after finish; a callback that wants to
  // keep it must take its own.
  g_variant_get(parameters, "(u@a{sv})", &response.code, &results);
  response.results = results;
  finish(*pending, response);
  g_variant_unref(results);
}

void on_called(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  const Holder pending = *static_cast<Holder*>(data);
  // GIO calls back once per call, on success and failure alike, so the holder is freed here, while
  // the copy above keeps the request alive through finish.
  delete static_cast<Holder*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);  // the Response signal carries the answer
    return;
  }
  // code keeps its default of 2, so a failed call never reads as success or as a cancellation.
  Response response;
  response.error = error->message;
  g_error_free(error);
  finish(*pending, response);
}

// The sender part of a request's object path: the unique name without ':' and with '_' for '.'.
std::string sender_part(GDBusConnection* bus) {
  std::string name = g_dbus_connection_get_unique_name(bus);
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  // For example, ":1.42" ends up as "1_42".
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

}  // namespace

Connection::~Connection() {
  if (bus != nullptr) {
    // The connection is private, so closing it cuts off no other user of the session bus.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

// Blocks the caller, for up to 10 seconds in the registration alone. Null means no connection; a
// failed registration still returns one, with registered false.
std::unique_ptr<Connection> connect_session(std::string& error) {
  GError* gerror = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &gerror);
  if (address == nullptr) {
    error = gerror->message;
    g_error_free(gerror);
    return nullptr;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror);
  g_free(address);
  if (bus == nullptr) {
    error = gerror->message;
    g_error_free(gerror);
    return nullptr;
  }
  // With this flag set, GIO would end the process when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  auto connection = std::make_unique<Connection>();
  connection->bus = bus;
  // The first portal call on this connection; the portal may be activated by it, which takes a
  // moment the first time.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kBusName, kObjectPath, "org.freedesktop.host.portal.Registry", "Register",
      g_variant_new("(sa{sv})", kAppId, &options), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      &gerror);
  if (reply != nullptr) {
    connection->registered = true;
    g_variant_unref(reply);
  } else {
    // Null for an error raised locally, such as a timeout: the name is then empty, matches none of
    // those below, and the message is kept.
    gchar* remote = g_dbus_error_get_remote_error(gerror);
    const std::string_view name = remote != nullptr ? remote : "";
    // An older portal without the registry, or none at all: not an error of the registry.
    if (name != "org.freedesktop.DBus.Error.UnknownMethod" &&
        name != "org.freedesktop.DBus.Error.UnknownInterface" &&
        name != "org.freedesktop.DBus.Error.UnknownObject" &&
        name != "org.freedesktop.DBus.Error.ServiceUnknown")
      connection->registry_error = gerror->message;
    g_free(remote);
    g_error_free(gerror);
  }
  return connection;
}

// Blocks for up to 5 seconds. A failed call and a value of another type both give nullopt.
std::optional<std::uint32_t> uint_property(const Connection& connection, const char* iface,
                                           const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection.bus, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::uint32_t> version;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return version;
}

std::string new_token() {
  // Tokens only have to differ within the connection.
  return "dorvex" + std::to_string(g_random_int()) + "_" + std::to_string(g_random_int());
}

std::string lookup_string(GVariant* dict, const char* key) {
  if (dict == nullptr) return {};
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (value == nullptr) return {};
  std::string out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

// The token goes both into the expected path and, through params, into the options, so the two
// must agree. params runs before this returns and may capture locals by reference; done is kept
// for later and may not.
CancelRequest call_with_request(const Connection& connection, const char* iface, const char* method,
                                const std::function<GVariant*(const char* handle_token)>& params,
                                std::function<void(const Response&)> done) {
  const std::string token = new_token();
  const std::string path =
      std::string(kObjectPath) + "/request/" + sender_part(connection.bus) + "/" + token;
  auto pending =
      std::make_shared<PendingRequest>(PendingRequest{connection.bus, 0, std::move(done)});
  // Subscribed before the call, so a quick answer is never missed.
  pending->subscription = g_dbus_connection_signal_subscribe(
      connection.bus, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, new Holder(pending),
      [](gpointer data) { delete static_cast<Holder*>(data); });
  // The time limit of -1 is GIO's default and covers only the method's reply; the wait for the
  // Response signal has none.
  g_dbus_connection_call(connection.bus, kBusName, kObjectPath, iface, method,
                         params(token.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_called, new Holder(pending));
  // A weak reference, so keeping the cancel function does not keep the request alive. Setting
  // answered also silences an error reply that is still on its way.
  return [weak = std::weak_ptr<PendingRequest>(pending)] {
    if (auto p = weak.lock(); p && !p->answered) {
      p->answered = true;
      p->done = nullptr;
      if (p->subscription != 0)
        g_dbus_connection_signal_unsubscribe(p->bus, std::exchange(p->subscription, 0));
    }
  };
}

}  // namespace dorvex::portal
