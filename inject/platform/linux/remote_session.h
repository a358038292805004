#pragma once
// The remote-input session of the RemoteDesktop portal: created, its devices chosen and started
// when the paste first needs it; the desktop's dialog (or the restore token) decides whether it
// becomes ready. The key sender and the portal clipboard work on it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/linux/portal_session.h"
#include "inject/clipboard.h"

namespace dorvex::inject {

inline constexpr char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";
inline constexpr char kClipboardPortal[] = "org.freedesktop.portal.Clipboard";

// What the portals on a connection offer for the paste.
struct PortalOffer {
  std::optional<std::uint32_t> remote_desktop;  // the interface's version
  std::uint32_t device_types = 0;               // AvailableDeviceTypes; 1 is the keyboard
  std::optional<std::uint32_t> clipboard;
  bool keyboard() const { return remote_desktop.has_value() && (device_types & 1u) != 0; }
  // The Clipboard portal works on a RemoteDesktop session of version 2 or later.
  bool clipboard_on_session() const {
    return clipboard.has_value() && remote_desktop.value_or(0) >= 2;
  }
};
PortalOffer probe_portals(const portal::Connection& connection);

// A step of the portal that shows no dialog is given this long to answer; a paste asked for while
// the desktop has not yet allowed input waits this long for it.
inline constexpr Millis kPortalAnswerLimit{5000};
inline constexpr Millis kPortalStartWait{3000};

struct RemoteSessionOptions {
  PortalOffer offer;
  // The token of the session the user allowed last time (single use; empty: none), and where the
  // one that replaces it goes. Neither is ever logged.
  std::string restore_token;
  std::function<void(const std::string& token)> keep_restore_token;
  // Hears once whether the desktop allowed input (`allowed`), with a line for standard error.
  std::function<void(bool allowed, const std::string& line)> told;
  // Hears when the desktop's dialog is open, waiting for the user (true), and when it is answered
  // (false); may be empty.
  std::function<void(bool open)> dialog;
  Millis answer_limit = kPortalAnswerLimit;
  Millis start_wait = kPortalStartWait;
};

class RemoteSession {
 public:
  enum class State { starting, ready, refused };

  // `clipboard`: the Clipboard portal is asked for on this session too.
  RemoteSession(std::shared_ptr<portal::Connection> connection, RemoteSessionOptions options,
                bool clipboard);
  ~RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  portal::Session& portal() { return session_; }
  GDBusConnection* bus() const { return session_.bus(); }
  const std::string& handle() const { return session_.handle(); }
  std::weak_ptr<RemoteSession*> alive() const { return alive_; }
  // Key events the desktop has taken so far: an application can only ask for the clipboard's text
  // because of a paste once the chord's first key has been answered.
  std::uint64_t keys_answered() const { return keys_answered_; }
  void key_answered() { ++keys_answered_; }
  State state() const { return state_; }
  bool clipboard_enabled() const { return state_ == State::ready && clipboard_enabled_; }
  // Why a paste cannot land, once that is settled; nullopt while starting or ready.
  std::optional<std::string> refusal() const;

  // Runs `then` once the session is ready (nullopt) or refused (why), or with why not yet once
  // start_wait has passed; starts the session if nothing has yet.
  void when_ready(std::function<void(std::optional<std::string>)> then);
  // Asks the desktop, once: its dialog comes when the user is about to dictate, not at every
  // start.
  void start();

 private:
  struct Waiter {
    std::uint64_t id;
    guint timer;
    std::function<void(std::optional<std::string>)> then;
  };
  struct WaiterTimer;

  std::function<void(const portal::Response&)> guarded(
      void (RemoteSession::*next)(const portal::Response&));
  void arm_step(const char* name, bool limited = true);
  bool failed(const portal::Response& response, const char* what);
  void created(const portal::Response& response);
  void devices_selected(const portal::Response& response);
  void start_session();
  void started(const portal::Response& response);
  void ended();
  void refuse(std::string why, const std::string& line);
  void settle(State now);
  void waited_out(std::uint64_t id);

  portal::Session session_;
  RemoteSessionOptions options_;
  bool want_clipboard_;
  std::shared_ptr<RemoteSession*> alive_ = std::make_shared<RemoteSession*>(this);
  State state_ = State::starting;
  std::string why_;
  bool clipboard_enabled_ = false;
  std::uint64_t step_ = 0;
  std::string step_name_;
  guint step_timer_ = 0;
  std::vector<Waiter> waiters_;
  std::uint64_t waiter_ids_ = 0;
  std::uint64_t keys_answered_ = 0;
  bool started_ = false;
  guint dialog_timer_ = 0;
  bool dialog_open_ = false;
  static constexpr Millis kDialogShownAfter{500};
};

}  // namespace dorvex::inject
