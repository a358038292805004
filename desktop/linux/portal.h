#pragma once
// Calls to the desktop portals (org.freedesktop.portal.*) over GIO's GDBus, shared by the
// capabilities that use them: a private session-bus connection on which the app id is registered
// first, the interfaces' versions, and the Request/Response pattern of the portals' methods.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dorvex::portal {

inline constexpr char kBusName[] = "org.freedesktop.portal.Desktop";
inline constexpr char kObjectPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char kAppId[] = "ru.dorvex.app";

// A connection of our own to the session bus, so that registering the app id is the first portal
// call on it (portals refuse a later one). Null with `error` set when there is no session bus.
struct Connection {
  GDBusConnection* bus = nullptr;
  // Registered under kAppId; false where the portal has no registry (older than 1.19.4), which
  // then takes the app id from the process, or where no portal runs.
  bool registered = false;
  std::string registry_error;  // why not, when the registry exists but refused
  ~Connection();
};
std::unique_ptr<Connection> connect_session(std::string& error);

// A `u` property of a portal interface; nullopt when the portal does not offer it.
std::optional<std::uint32_t> uint_property(const Connection& connection, const char* iface,
                                           const char* name);
// The `version` property of a portal interface; nullopt when the portal does not offer it.
inline std::optional<std::uint32_t> interface_version(const Connection& connection,
                                                      const char* iface) {
  return uint_property(connection, iface, "version");
}

// The answer of a portal method that goes through a Request: 0 success, 1 the user cancelled,
// 2 otherwise ended; `results` (a{sv}, may be null) belongs to the caller of nothing: it lives
// while the callback runs. `error` is set when the call itself failed.
struct Response {
  std::uint32_t code = 2;
  GVariant* results = nullptr;
  std::string error;
};

// Drops a request that has not been answered: its `done` never runs, and what waited for the
// answer is freed (a portal may never answer). Harmless once answered.
using CancelRequest = std::function<void()>;

// Calls `iface`.`method` on the portal; `params` makes the parameters given the handle token to
// put into the options. `done` runs on the main loop with the response (at most once); a caller
// that may be gone by then guards it itself, or cancels.
CancelRequest call_with_request(const Connection& connection, const char* iface, const char* method,
                                const std::function<GVariant*(const char* handle_token)>& params,
                                std::function<void(const Response&)> done);

// A token unique in this process for handle_token and session_handle_token.
std::string new_token();

// A string (or object path) entry of an a{sv}; empty when missing.
std::string lookup_string(GVariant* dict, const char* key);

}  // namespace dorvex::portal
