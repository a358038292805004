#pragma once
// A portal session (GlobalShortcuts, RemoteDesktop): created through a Request, its handle kept,
// its Closed signal heard, closed when it goes. Every answer is guarded: one that arrives after
// the session has gone is dropped.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/linux/portal.h"

namespace dorvex::portal {

// What a Request's response says: done, cancelled by the user in the desktop's dialog, or failed
// (ended otherwise, or the call itself failed).
enum class Verdict { success, cancelled, failed };
Verdict verdict_of(const Response& response);

// The answer of a plain method call: the reply (null on error) with the file descriptors it
// carries, or the error's text.
using Reply = std::function<void(GVariant* reply, GUnixFDList* fds, const std::string& error)>;

// Calls `iface`.`method` on the portal without a Request, answered on the main loop; no answer
// within `limit` is an error.
void call(GDBusConnection* bus, const char* iface, const char* method, GVariant* params, Reply done,
          std::chrono::milliseconds limit);

// The file descriptor a reply of type (h) hands over (now the caller's), or -1.
int reply_fd(GVariant* reply, GUnixFDList* fds);

// The a{sv} options of a call made through a Request, with its handle token added.
GVariant* options_with_token(const char* handle_token, GVariantBuilder& options);

class Session {
 public:
  Session(std::shared_ptr<Connection> connection, const char* iface);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  GDBusConnection* bus() const { return connection_->bus; }
  const Connection& connection() const { return *connection_; }
  // Empty until CreateSession has answered with a handle.
  const std::string& handle() const { return handle_; }

  // CreateSession of the interface, with `options` (a{sv}) to which the tokens are added. `done`
  // hears the response; on success handle() is set, and `closed` will hear the desktop end the
  // session. A failure without a handle reaches `done` as failed with `error` set.
  void create(const std::function<void(GVariantBuilder&)>& options,
              std::function<void(const Response&)> done, std::function<void()> closed);

  // A method of `iface` through a Request; `params` gets the handle token. Replaces (cancels) the
  // request still pending, if any.
  void request(const char* iface, const char* method,
               const std::function<GVariant*(const char* handle_token)>& params,
               std::function<void(const Response&)> done);
  // Drops the request still pending: its `done` never runs.
  void cancel_request();

  // A plain call (see portal::call) whose answer is dropped once the session has gone.
  void call(const char* iface, const char* method, GVariant* params, Reply done,
            std::chrono::milliseconds limit);

  // Signals of `iface` on the portal's object for this session (its handle as first argument);
  // unsubscribed when the session goes.
  void subscribe(const char* iface, const char* signal,
                 std::function<void(const char* signal, GVariant* parameters)> heard);

 private:
  template <typename F>
  auto guarded(F f);

  std::shared_ptr<Connection> connection_;
  std::string iface_;
  std::string handle_;
  std::shared_ptr<Session*> alive_ = std::make_shared<Session*>(this);
  CancelRequest pending_;
  std::vector<guint> subscriptions_;
  struct Subscription;
  std::vector<std::unique_ptr<Subscription>> heard_;
};

}  // namespace dorvex::portal
