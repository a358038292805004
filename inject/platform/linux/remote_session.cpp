/*
 * Takes one RemoteDesktop portal session from nothing to ready or refused, through steps that each
 * begin when the one before has answered. start() creates the session, then come the devices, the
 * clipboard if wanted, and the Start call that may show a dialog. Every step goes through
 * arm_step(), whose counter lets late answers be recognised and dropped. Both outcomes pass
 * through settle(), which closes the dialog notice and answers the waiting pastes. Callbacks and
 * timers hold a plain pointer to the session or look it up through alive_, so the destructor has
 * to undo both kinds.
 */
#include "inject/platform/linux/remote_session.h"

#include <algorithm>
#include <utility>

namespace dorvex::inject {
namespace {

// A bit in the portal's device mask, used both to ask for the keyboard and to test what was
// granted.
constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;

constexpr char kNotYetText[] =
    "Текст не вставлен: рабочий стол ещё не разрешил программе вводить текст (ответьте в его "
    "окне)";
constexpr char kDeclinedText[] =
    "Текст не вставлен: в окне рабочего стола не разрешено управление клавиатурой — перезапустите "
    "Dorvex, чтобы ответить снова";
// Ends in an open bracket: whoever uses it appends the reason and the closing one.
constexpr char kFailedText[] = "Текст не вставлен: рабочий стол не дал программе вводить текст (";

}  // namespace

// What a waiter's timer carries: the session, while it exists, and which waiter it is.
struct RemoteSession::WaiterTimer {
  // Points at the session's own cell, which the destructor sets to null, so a holder that has
  // locked it still sees that the session is gone.
  std::weak_ptr<RemoteSession*> alive;
  std::uint64_t id;
};

PortalOffer probe_portals(const portal::Connection& connection) {
  PortalOffer offer;
  offer.remote_desktop = portal::interface_version(connection, kRemoteDesktop);
  // Without the interface there is no property to read, and device_types stays 0, which makes
  // keyboard() false.
  if (offer.remote_desktop)
    offer.device_types =
        portal::uint_property(connection, kRemoteDesktop, "AvailableDeviceTypes").value_or(0);
  offer.clipboard = portal::interface_version(connection, kClipboardPortal);
  return offer;
}

RemoteSession::RemoteSession(std::shared_ptr<portal::Connection> connection,
                             RemoteSessionOptions options, bool clipboard)
    : session_(std::move(connection), kRemoteDesktop),
      options_(std::move(options)),
      want_clipboard_(clipboard) {}

// The cell is nulled first, then every pending timer is removed, since the step and dialog timers
// carry a raw pointer to this object. Waiters are dropped without their `then` being called;
// removing a waiter's timer also frees its WaiterTimer.
RemoteSession::~RemoteSession() {
  *alive_ = nullptr;
  if (step_timer_ != 0) g_source_remove(step_timer_);
  if (dialog_timer_ != 0) g_source_remove(dialog_timer_);
  for (auto& waiter : waiters_) g_source_remove(waiter.timer);
}

std::optional<std::string> RemoteSession::refusal() const {
  if (state_ == State::refused) return why_;
  return std::nullopt;
}

// `then` may run before this returns, when the session is already settled. Otherwise it is called
// once, by settle() or by waited_out(), whichever comes first.
void RemoteSession::when_ready(std::function<void(std::optional<std::string>)> then) {
  // A first paste before the user was ready to dictate asks the desktop now.
  start();
  if (state_ == State::ready) return then(std::nullopt);
  if (state_ == State::refused) return then(why_);
  const guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(options_.start_wait.count()),
      [](gpointer data) noexcept -> gboolean {
        const auto& [alive, waiter] = *static_cast<WaiterTimer*>(data);
        if (auto self = alive.lock(); self && *self) (*self)->waited_out(waiter);
        return G_SOURCE_REMOVE;
      },
      new WaiterTimer{alive_, ++waiter_ids_},
      [](gpointer data) { delete static_cast<WaiterTimer*>(data); });
  // waiter_ids_ was raised while the timer was being made, so it now holds the same id that the
  // timer carries.
  waiters_.push_back({waiter_ids_, timer, std::move(then)});
}

void RemoteSession::start() {
  // started_ is not reset, so a refused session stays refused and a new attempt needs a new
  // object.
  if (started_) return;
  started_ = true;
  // Armed before guarded() is called, because guarded() captures the current step number. With the
  // clipboard the steps run 1 to 4: CreateSession, SelectDevices, RequestClipboard, Start.
  arm_step("CreateSession");
  session_.create(nullptr, guarded(&RemoteSession::created), [this] { ended(); });
}

// An answer for a step that finds a later step under way, or the session settled, is dropped
// (the portal session drops those that come after we have gone).
std::function<void(const portal::Response&)> RemoteSession::guarded(
    void (RemoteSession::*next)(const portal::Response&)) {
  return [this, step = step_, next](const portal::Response& r) {
    if (step_ == step && state_ == State::starting) (this->*next)(r);
  };
}

// A step without a dialog must answer within the limit; the dialog's own step has none (the
// user may take their time, and pastes meanwhile wait only start_wait).
void RemoteSession::arm_step(const char* name, bool limited) {
  // From here on an answer guarded for an earlier step no longer matches: one captured at step 1
  // is ignored once SelectDevices has made it 2.
  ++step_;
  step_name_ = name;
  if (step_timer_ != 0) g_source_remove(std::exchange(step_timer_, 0));
  if (!limited) return;
  step_timer_ = g_timeout_add(
      static_cast<guint>(options_.answer_limit.count()),
      [](gpointer data) noexcept -> gboolean {
        auto& self = *static_cast<RemoteSession*>(data);
        // The source ends by the return value below, so its id is forgotten first; otherwise
        // refuse() would remove it a second time.
        self.step_timer_ = 0;
        self.refuse(std::string(kFailedText) + "портал не ответил на " + self.step_name_ + ")",
                    "the portal did not answer " + self.step_name_ + " in time");
        return G_SOURCE_REMOVE;
      },
      this);
}

// True means the session has already been refused here, and the caller must return at once without
// arming another step.
bool RemoteSession::failed(const portal::Response& response, const char* what) {
  switch (portal::verdict_of(response)) {
    case portal::Verdict::success: return false;
    case portal::Verdict::cancelled:
      refuse(kDeclinedText, "the user declined remote input in the desktop's dialog");
      return true;
    case portal::Verdict::failed: break;
  }
  // For SelectDevices with the error "x" the bracket reads "SelectDevices: x"; without an error it
  // holds the step's name alone.
  const std::string error = response.error.empty() ? "" : ": " + response.error;
  refuse(std::string(kFailedText) + what + error + ")",
         std::string("the portal ended ") + what + error);
  return true;
}

void RemoteSession::created(const portal::Response& response) {
  if (failed(response, "CreateSession")) return;
  arm_step("SelectDevices");
  // Version 2 of the interface brought persist_mode and restore_token; an older portal is not sent
  // them.
  const bool persist = options_.offer.remote_desktop.value_or(0) >= 2;
  // The lambda below borrows these locals by reference, so they have to outlive its run inside
  // request().
  const std::string handle = session_.handle();
  const std::string token = options_.restore_token;
  session_.request(
      kRemoteDesktop, "SelectDevices",
      [&](const char* handle_token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboard));
        if (persist) {
          g_variant_builder_add(&options, "{sv}", "persist_mode",
                                g_variant_new_uint32(kPersistUntilRevoked));
          if (!token.empty())
            g_variant_builder_add(&options, "{sv}", "restore_token",
                                  g_variant_new_string(token.c_str()));
        }
        return g_variant_new("(o@a{sv})", handle.c_str(),
                             portal::options_with_token(handle_token, options));
      },
      guarded(&RemoteSession::devices_selected));
}

void RemoteSession::devices_selected(const portal::Response& response) {
  if (failed(response, "SelectDevices")) return;
  if (!want_clipboard_) return start_session();
  // Clipboard access is asked for before the start, so the same dialog covers it.
  arm_step("RequestClipboard");
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // The answer is the method's own return, not a portal Response, so guarded() does not fit and
  // the lambda makes the same step and state test itself.
  session_.call(
      kClipboardPortal, "RequestClipboard",
      g_variant_new("(oa{sv})", session_.handle().c_str(), &options),
      [this, step = step_](GVariant*, GUnixFDList*, const std::string& error) {
        if (step_ != step || state_ != State::starting) return;
        if (!error.empty())
          return refuse(std::string(kFailedText) + "буфер обмена: " + error + ")",
                        "the portal refused the clipboard: " + error);
        start_session();
      },
      options_.answer_limit);
}

void RemoteSession::start_session() {
  arm_step("Start", false);
  // With a valid token the desktop answers at once; a dialog that stays open is the user's to
  // answer, and they are told what it wants.
  if (options_.dialog && dialog_timer_ == 0)
    dialog_timer_ = g_timeout_add(
        static_cast<guint>(kDialogShownAfter.count()),
        [](gpointer data) noexcept -> gboolean {
          auto& self = *static_cast<RemoteSession*>(data);
          self.dialog_timer_ = 0;
          if (self.state_ == State::starting) {
            // Remembered so that settle() sends dialog(false) only after a dialog(true) was sent.
            // A token accepted within the 500 ms causes neither call.
            self.dialog_open_ = true;
            self.options_.dialog(true);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  const std::string handle = session_.handle();
  session_.request(
      kRemoteDesktop, "Start",
      [&handle](const char* handle_token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        return g_variant_new("(os@a{sv})", handle.c_str(), "",
                             portal::options_with_token(handle_token, options));
      },
      guarded(&RemoteSession::started));
}

void RemoteSession::started(const portal::Response& response) {
  // Whatever else happened, a new token replaces the spent one.
  if (const std::string token = portal::lookup_string(response.results, "restore_token");
      !token.empty() && options_.keep_restore_token)
    options_.keep_restore_token(token);
  if (failed(response, "Start")) return;
  // Both start as not granted, so an entry missing from the results counts as a refusal.
  std::uint32_t devices = 0;
  gboolean clipboard = FALSE;
  if (response.results != nullptr) {
    g_variant_lookup(response.results, "devices", "u", &devices);
    g_variant_lookup(response.results, "clipboard_enabled", "b", &clipboard);
  }
  // A mask of 3 contains bit 1 and passes; a mask of 2 gives 0 and is refused, although the dialog
  // itself succeeded.
  if ((devices & kKeyboard) == 0)
    return refuse(kDeclinedText, "the desktop's dialog did not allow the keyboard");
  if (want_clipboard_ && !clipboard)
    return refuse(std::string(kFailedText) + "доступ к буферу обмена не разрешён)",
                  "the desktop's dialog did not allow the clipboard");
  // Set before settle(), because the waiters run inside it and may already ask
  // clipboard_enabled().
  clipboard_enabled_ = clipboard;
  settle(State::ready);
  if (options_.told)
    options_.told(true, std::string("the desktop allowed remote input") +
                            (clipboard ? " and the clipboard" : ""));
}

// The one way from ready back to refused, as the desktop can end the session at any time; later
// pastes then get the reason at once.
void RemoteSession::ended() {
  if (state_ == State::refused) return;
  refuse(std::string(kFailedText) + "рабочий стол завершил сеанс удалённого ввода)",
         "the desktop ended the remote-input session");
}

// `why` is for the user, `line` for standard error.
void RemoteSession::refuse(std::string why, const std::string& line) {
  // Refused is final and the first reason is kept.
  if (state_ == State::refused) return;
  if (step_timer_ != 0) g_source_remove(std::exchange(step_timer_, 0));
  session_.cancel_request();
  // Stored before settle(), which hands it to the waiters through refusal().
  why_ = std::move(why);
  settle(State::refused);
  if (options_.told) options_.told(false, line);
}

void RemoteSession::settle(State now) {
  // The state changes before any callback runs, so a callback that asks sees the outcome.
  state_ = now;
  if (dialog_timer_ != 0) g_source_remove(std::exchange(dialog_timer_, 0));
  if (std::exchange(dialog_open_, false)) options_.dialog(false);
  // Taken out of the member first: a `then` that calls when_ready() again must not change the list
  // being walked.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) {
    // Removed before `then` runs, so the time limit cannot answer the same waiter again.
    g_source_remove(waiter.timer);
    waiter.then(refusal());
  }
}

void RemoteSession::waited_out(std::uint64_t id) {
  auto found =
      std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (found == waiters_.end()) return;
  auto then = std::move(found->then);
  // Erased before the call, so that a settle() set off from `then` neither answers this waiter
  // twice nor removes the timer now firing.
  waiters_.erase(found);
  then(std::string(kNotYetText));
}

}  // namespace dorvex::inject
