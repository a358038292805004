#include "inject/platform/linux/portal_paste.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "inject/platform/linux/data_control_clipboard.h"
#include "inject/platform/linux/pipe_io.h"
#include "inject/platform/linux/wayland_paste.h"
#include "inject/platform/linux/wayland_seat.h"
#include "inject/sequential_keys.h"

namespace dorvex::inject {
namespace {

constexpr char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";
constexpr char kClipboard[] = "org.freedesktop.portal.Clipboard";
constexpr char kSession[] = "org.freedesktop.portal.Session";
constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// What we offer and what we take from another owner, best first.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "TEXT", "STRING"};
constexpr char kSecretHint[] = "x-kde-passwordManagerHint";

constexpr char kNotYetText[] =
    "Текст не вставлен: рабочий стол ещё не разрешил программе вводить текст (ответьте в его "
    "окне)";
constexpr char kDeclinedText[] =
    "Текст не вставлен: в окне рабочего стола не разрешено управление клавиатурой — перезапустите "
    "Dorvex, чтобы ответить снова";
constexpr char kFailedText[] = "Текст не вставлен: рабочий стол не дал программе вводить текст (";

using Reply = std::function<void(GVariant* reply, GUnixFDList* fds, const std::string& error)>;

struct PendingCall {
  Reply done;
};

void call_finished(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  auto* pending = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds,
                                                                    result, &error);
  const std::string message = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  if (pending->done) pending->done(reply, fds, message);
  if (reply != nullptr) g_variant_unref(reply);
  if (fds != nullptr) g_object_unref(fds);
  delete pending;
}

// A plain method call on the portal, answered on the main loop; an answer that has not come
// within `limit` is an error.
void call_portal(GDBusConnection* bus, const char* iface, const char* method, GVariant* params,
                 Reply done, Millis limit = kPortalAnswerLimit) {
  g_dbus_connection_call_with_unix_fd_list(bus, portal::kBusName, portal::kObjectPath, iface,
                                           method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                           static_cast<int>(limit.count()), nullptr, nullptr,
                                           call_finished, new PendingCall{std::move(done)});
}

// The file descriptor a reply of type (h) hands over, or -1.
int reply_fd(GVariant* reply, GUnixFDList* fds) {
  if (reply == nullptr || fds == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(h)")))
    return -1;
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  return g_unix_fd_list_get(fds, index, nullptr);
}

GVariant* with_token(const char* handle_token, GVariantBuilder& options) {
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token));
  return g_variant_builder_end(&options);
}

// The remote-input session: created, its devices chosen and started at once; the desktop's dialog
// (or the restore token) decides whether it becomes ready.
class RemoteSession {
 public:
  enum class State { starting, ready, refused };

  RemoteSession(PortalPasteOptions& options, bool clipboard)
      : connection_(std::move(options.connection)),
        offer_(options.offer),
        restore_token_(std::move(options.restore_token)),
        keep_token_(std::move(options.keep_restore_token)),
        told_(std::move(options.told)),
        dialog_(std::move(options.dialog)),
        answer_limit_(options.answer_limit),
        start_wait_(options.start_wait),
        want_clipboard_(clipboard) {}

  ~RemoteSession() {
    *alive_ = nullptr;
    if (step_timer_ != 0) g_source_remove(step_timer_);
    if (dialog_timer_ != 0) g_source_remove(dialog_timer_);
    if (cancel_) cancel_();
    for (auto& waiter : waiters_) g_source_remove(waiter.timer);
    if (closed_subscription_ != 0)
      g_dbus_connection_signal_unsubscribe(bus(), closed_subscription_);
    if (!handle_.empty()) {
      g_dbus_connection_call(bus(), portal::kBusName, handle_.c_str(), kSession, "Close", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(bus(), nullptr, nullptr);
    }
  }

  GDBusConnection* bus() const { return connection_->bus; }
  std::weak_ptr<RemoteSession*> alive() const { return alive_; }
  // Key events the desktop has taken so far: an application can only ask for the clipboard's text
  // because of a paste once the chord's first key has been answered.
  std::uint64_t keys_answered() const { return keys_answered_; }
  void key_answered() { ++keys_answered_; }
  const std::string& handle() const { return handle_; }
  State state() const { return state_; }
  bool clipboard_enabled() const { return state_ == State::ready && clipboard_enabled_; }
  // Why a paste cannot land, once that is settled; nullopt while starting or ready.
  std::optional<std::string> refusal() const {
    if (state_ == State::refused) return why_;
    return std::nullopt;
  }

  void when_ready(std::function<void(std::optional<std::string>)> then) {
    // A first paste before the user was ready to dictate asks the desktop now.
    start();
    if (state_ == State::ready) return then(std::nullopt);
    if (state_ == State::refused) return then(why_);
    const guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(start_wait_.count()),
        [](gpointer data) noexcept -> gboolean {
          const auto& [alive, waiter] = *static_cast<WaiterTimer*>(data);
          if (auto self = alive.lock(); self && *self) (*self)->waited_out(waiter);
          return G_SOURCE_REMOVE;
        },
        new WaiterTimer{alive_, ++waiter_ids_},
        [](gpointer data) { delete static_cast<WaiterTimer*>(data); });
    waiters_.push_back({waiter_ids_, timer, std::move(then)});
  }

  // Asks the desktop, once: its dialog comes when the user is about to dictate, not at every start.
  void start() {
    if (started_) return;
    started_ = true;
    const std::string session_token = portal::new_token();
    arm_step("CreateSession");
    cancel_ = portal::call_with_request(
        *connection_, kRemoteDesktop, "CreateSession",
        [&session_token](const char* handle_token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                g_variant_new_string(session_token.c_str()));
          return g_variant_new("(@a{sv})", with_token(handle_token, options));
        },
        guarded(step_, &RemoteSession::created));
  }

 private:
  struct Waiter {
    std::uint64_t id;
    guint timer;
    std::function<void(std::optional<std::string>)> then;
  };
  // What a waiter's timer carries: the session, while it exists, and which waiter it is.
  struct WaiterTimer {
    std::weak_ptr<RemoteSession*> alive;
    std::uint64_t id;
  };

  // An answer for `step` that finds the session gone, or a later step under way, is dropped.
  std::function<void(const portal::Response&)> guarded(
      std::uint64_t step, void (RemoteSession::*next)(const portal::Response&)) {
    return [alive = std::weak_ptr<RemoteSession*>(alive_), step, next](const portal::Response& r) {
      if (auto self = alive.lock();
          self && *self && (*self)->step_ == step && (*self)->state_ == State::starting)
        ((*self)->*next)(r);
    };
  }

  // A step without a dialog must answer within the limit; the dialog's own step has none (the
  // user may take their time, and pastes meanwhile wait only start_wait).
  void arm_step(const char* name, bool limited = true) {
    ++step_;
    step_name_ = name;
    if (step_timer_ != 0) g_source_remove(std::exchange(step_timer_, 0));
    if (!limited) return;
    step_timer_ = g_timeout_add(
        static_cast<guint>(answer_limit_.count()),
        [](gpointer data) noexcept -> gboolean {
          auto& self = *static_cast<RemoteSession*>(data);
          self.step_timer_ = 0;
          self.refuse(std::string(kFailedText) + "портал не ответил на " + self.step_name_ + ")",
                      "the portal did not answer " + self.step_name_ + " in time");
          return G_SOURCE_REMOVE;
        },
        this);
  }

  bool failed(const portal::Response& response, const char* what) {
    if (response.error.empty() && response.code == 0) return false;
    if (response.code == 1 && response.error.empty()) {
      refuse(kDeclinedText, "the user declined remote input in the desktop's dialog");
      return true;
    }
    const std::string error = response.error.empty() ? "" : ": " + response.error;
    refuse(std::string(kFailedText) + what + error + ")",
           std::string("the portal ended ") + what + error);
    return true;
  }

  void created(const portal::Response& response) {
    if (failed(response, "CreateSession")) return;
    handle_ = portal::lookup_string(response.results, "session_handle");
    if (handle_.empty())
      return refuse(std::string(kFailedText) + "нет сеанса)", "the portal gave no session");
    // The desktop may end the session later (the user stops it from the desktop's indicator).
    closed_subscription_ = g_dbus_connection_signal_subscribe(
        bus(), nullptr, kSession, "Closed", handle_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) noexcept { static_cast<RemoteSession*>(data)->ended(); },
        this, nullptr);
    arm_step("SelectDevices");
    const bool persist = offer_.remote_desktop.value_or(0) >= 2;
    const std::string handle = handle_;
    const std::string token = restore_token_;
    cancel_ = portal::call_with_request(
        *connection_, kRemoteDesktop, "SelectDevices",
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
          return g_variant_new("(o@a{sv})", handle.c_str(), with_token(handle_token, options));
        },
        guarded(step_, &RemoteSession::devices_selected));
  }

  void devices_selected(const portal::Response& response) {
    if (failed(response, "SelectDevices")) return;
    if (!want_clipboard_) return start_session();
    // Clipboard access is asked for before the start, so the same dialog covers it.
    arm_step("RequestClipboard");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::uint64_t step = step_;
    call_portal(
        bus(), kClipboard, "RequestClipboard", g_variant_new("(oa{sv})", handle_.c_str(), &options),
        [alive = std::weak_ptr<RemoteSession*>(alive_), step](GVariant*, GUnixFDList*,
                                                              const std::string& error) {
          auto self = alive.lock();
          if (!self || !*self || (*self)->step_ != step || (*self)->state_ != State::starting)
            return;
          if (!error.empty())
            return (*self)->refuse(std::string(kFailedText) + "буфер обмена: " + error + ")",
                                   "the portal refused the clipboard: " + error);
          (*self)->start_session();
        });
  }

  void start_session() {
    arm_step("Start", false);
    // With a valid token the desktop answers at once; a dialog that stays open is the user's to
    // answer, and they are told what it wants.
    if (dialog_ && dialog_timer_ == 0)
      dialog_timer_ = g_timeout_add(
          static_cast<guint>(kDialogShownAfter.count()),
          [](gpointer data) noexcept -> gboolean {
            auto& self = *static_cast<RemoteSession*>(data);
            self.dialog_timer_ = 0;
            if (self.state_ == State::starting) {
              self.dialog_open_ = true;
              self.dialog_(true);
            }
            return G_SOURCE_REMOVE;
          },
          this);
    const std::string handle = handle_;
    cancel_ = portal::call_with_request(
        *connection_, kRemoteDesktop, "Start",
        [&handle](const char* handle_token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          return g_variant_new("(os@a{sv})", handle.c_str(), "", with_token(handle_token, options));
        },
        guarded(step_, &RemoteSession::started));
  }

  void started(const portal::Response& response) {
    // Whatever else happened, a new token replaces the spent one.
    if (const std::string token = portal::lookup_string(response.results, "restore_token");
        !token.empty() && keep_token_)
      keep_token_(token);
    if (failed(response, "Start")) return;
    std::uint32_t devices = 0;
    gboolean clipboard = FALSE;
    if (response.results != nullptr) {
      g_variant_lookup(response.results, "devices", "u", &devices);
      g_variant_lookup(response.results, "clipboard_enabled", "b", &clipboard);
    }
    if ((devices & kKeyboard) == 0)
      return refuse(kDeclinedText, "the desktop's dialog did not allow the keyboard");
    if (want_clipboard_ && !clipboard)
      return refuse(std::string(kFailedText) + "доступ к буферу обмена не разрешён)",
                    "the desktop's dialog did not allow the clipboard");
    clipboard_enabled_ = clipboard;
    settle(State::ready);
    if (told_)
      told_(true, std::string("the desktop allowed remote input") +
                      (clipboard ? " and the clipboard" : ""));
  }

  void ended() {
    if (state_ == State::refused) return;
    refuse(std::string(kFailedText) + "рабочий стол завершил сеанс удалённого ввода)",
           "the desktop ended the remote-input session");
  }

  // `why` is for the user, `line` for standard error.
  void refuse(std::string why, const std::string& line) {
    if (state_ == State::refused) return;
    if (step_timer_ != 0) g_source_remove(std::exchange(step_timer_, 0));
    if (cancel_) cancel_();
    why_ = std::move(why);
    settle(State::refused);
    if (told_) told_(false, line);
  }

  void settle(State now) {
    state_ = now;
    if (dialog_timer_ != 0) g_source_remove(std::exchange(dialog_timer_, 0));
    if (std::exchange(dialog_open_, false)) dialog_(false);
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) {
      g_source_remove(waiter.timer);
      waiter.then(refusal());
    }
  }

  void waited_out(std::uint64_t id) {
    auto found = std::find_if(waiters_.begin(), waiters_.end(),
                              [id](const Waiter& w) { return w.id == id; });
    if (found == waiters_.end()) return;
    auto then = std::move(found->then);
    waiters_.erase(found);
    then(std::string(kNotYetText));
  }

  std::unique_ptr<portal::Connection> connection_;
  PortalOffer offer_;
  std::string restore_token_;
  std::function<void(const std::string&)> keep_token_;
  std::function<void(bool, const std::string&)> told_;
  std::function<void(bool open)> dialog_;
  Millis answer_limit_;
  Millis start_wait_;
  bool want_clipboard_;
  std::shared_ptr<RemoteSession*> alive_ = std::make_shared<RemoteSession*>(this);
  State state_ = State::starting;
  std::string why_;
  std::string handle_;
  bool clipboard_enabled_ = false;
  std::uint64_t step_ = 0;
  std::string step_name_;
  guint step_timer_ = 0;
  portal::CancelRequest cancel_;  // the step's request, if it has one
  guint closed_subscription_ = 0;
  std::vector<Waiter> waiters_;
  std::uint64_t waiter_ids_ = 0;
  std::uint64_t keys_answered_ = 0;
  bool started_ = false;
  guint dialog_timer_ = 0;
  bool dialog_open_ = false;
  static constexpr Millis kDialogShownAfter{500};
};

// Keys as keysyms: the desktop finds them in the user's own layout. The portal handles each call
// on a thread of its own and may forward calls that arrive together in another order (a bare "v",
// or a key left down), so each key goes out once the previous one was answered.
class PortalKeySender final : public KeySender {
 public:
  explicit PortalKeySender(RemoteSession& session)
      : session_(session),
        keys_([this](std::uint32_t keysym, bool down, SequentialKeys::Answer answer) {
          notify(keysym, down, std::move(answer));
        }) {}
  ~PortalKeySender() override { let_go_now(); }

  // For the end of the process, whose loop no longer runs: any key that may be down is released
  // now, in order, each waited for briefly.
  void let_go_now() {
    if (session_.state() != RemoteSession::State::ready) return;
    const std::vector<std::uint32_t> held = keys_.held();
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      GVariant* reply = g_dbus_connection_call_sync(
          session_.bus(), portal::kBusName, portal::kObjectPath, kRemoteDesktop,
          "NotifyKeyboardKeysym", key_params(*it, false), nullptr, G_DBUS_CALL_FLAGS_NONE, 500,
          nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
  }

  std::optional<std::uint32_t> key_for(char32_t ch) override {
    const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(ch));
    if (sym == XKB_KEY_NoSymbol) return std::nullopt;
    return sym;
  }
  // The keysym is what the portal takes: nothing to map.
  std::optional<std::uint32_t> scan_code(std::uint32_t keysym) override { return keysym; }

  // Queued, not waited for: the main loop never stalls on a slow portal.
  std::size_t send(std::span<const KeyEvent> events) override {
    if (session_.state() != RemoteSession::State::ready) return 0;
    std::size_t queued = 0;
    for (const KeyEvent& event : events) {
      std::uint32_t keysym = event.key.layout_key;
      switch (event.key.kind) {
        case Key::Kind::control: keysym = XKB_KEY_Control_L; break;
        case Key::Kind::shift: keysym = XKB_KEY_Shift_L; break;
        case Key::Kind::insert: keysym = XKB_KEY_Insert; break;
        case Key::Kind::scan_code: break;
      }
      if (!keys_.push(keysym, event.down)) break;
      ++queued;
    }
    return queued;
  }
  std::string refusal_text() const override {
    return "simulating input failed: (the desktop's remote input session is not available)";
  }
  bool delivered() override { return keys_.idle(); }

 private:
  // A key call the portal has not answered by then counts as refused: what was pressed is let go.
  static constexpr Millis kKeyAnswerLimit{2000};

  GVariant* key_params(std::uint32_t keysym, bool down) const {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    return g_variant_new("(oa{sv}iu)", session_.handle().c_str(), &options,
                         static_cast<gint32>(keysym), down ? 1u : 0u);
  }

  void notify(std::uint32_t keysym, bool down, SequentialKeys::Answer answer) {
    call_portal(
        session_.bus(), kRemoteDesktop, "NotifyKeyboardKeysym", key_params(keysym, down),
        [alive = session_.alive(), answer = std::move(answer)](GVariant*, GUnixFDList*,
                                                               const std::string& error) {
          if (auto session = alive.lock(); session && *session && error.empty())
            (*session)->key_answered();
          if (!error.empty())
            std::fprintf(stderr, "[Dorvex] Wayland paste: the desktop refused a key: %s\n",
                         error.c_str());
          answer(error.empty());
        },
        kKeyAnswerLimit);
  }

  RemoteSession& session_;
  SequentialKeys keys_;
};

// The clipboard through the Clipboard portal on the remote-input session: the desktop asks us for
// our text (SelectionTransfer) and hands us another owner's through a pipe (SelectionRead).
class PortalClipboard final : public Clipboard {
 public:
  explicit PortalClipboard(RemoteSession& session) : session_(session) {
    for (const char* signal : {"SelectionOwnerChanged", "SelectionTransfer"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          session_.bus(), nullptr, kClipboard, signal, portal::kObjectPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
    }
  }
  ~PortalClipboard() override {
    *alive_ = nullptr;
    if (owner_timer_ != 0) g_source_remove(owner_timer_);
    cancel_read();
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(session_.bus(), id);
    for (auto& writer : writers_) finish_writer(*writer, false);
  }

  bool open() override { return session_.clipboard_enabled(); }
  void close() override {}

  void read_text(std::function<void(std::optional<std::string>)> done) override {
    cancel_read();
    // Our own text needs no pipe (and the desktop would ask us for it on the main loop).
    if (owned_) return done(owned_->text);
    const char* type = kTextTypes[0];
    if (offered_known_) {
      type = nullptr;
      for (const char* t : kTextTypes) {
        if (std::find(offered_.begin(), offered_.end(), t) != offered_.end()) {
          type = t;
          break;
        }
      }
      if (type == nullptr) return done(std::nullopt);
    }
    read_done_ = std::move(done);
    const std::uint64_t read = ++reads_;
    call_portal(session_.bus(), kClipboard, "SelectionRead",
                g_variant_new("(os)", session_.handle().c_str(), type),
                [this, alive = std::weak_ptr<PortalClipboard*>(alive_), read](
                    GVariant* reply, GUnixFDList* fds, const std::string&) {
                  const int fd = reply_fd(reply, fds);
                  auto self = alive.lock();
                  if (!self || !*self || reads_ != read || !read_done_) {
                    if (fd >= 0) ::close(fd);
                    return;
                  }
                  if (fd < 0) return finish_read(std::nullopt);
                  reader_fd_ = fd;
                  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                  reader_watch_ = g_unix_fd_add(
                      fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
                      [](gint, GIOCondition, gpointer data) noexcept -> gboolean {
                        static_cast<PortalClipboard*>(data)->read_some();
                        return G_SOURCE_CONTINUE;
                      },
                      this);
                });
  }

  void cancel_read() override {
    ++reads_;
    read_done_ = nullptr;
    if (reader_watch_ != 0) g_source_remove(std::exchange(reader_watch_, 0));
    if (reader_fd_ >= 0) ::close(std::exchange(reader_fd_, -1));
    read_bytes_.clear();
  }

  bool place_text(const std::string& text) override { return place(text, false); }
  bool place_transient_text(const std::string& text) override { return place(text, true); }
  bool holds_placed_text() override { return owned_.has_value(); }
  // Only an application's read counts: GNOME's own clipboard manager reads every new selection at
  // once, long before the target has seen the chord. And a restore while our text is still being
  // written would make the desktop fail that transfer.
  bool placed_text_read() override { return writes_ == 0 && (!owned_ || owned_->read); }

 private:
  struct Owned {
    std::string text;
    bool transient = false;
    bool read = false;
    std::uint64_t placement = 0;
    std::uint64_t keys_before = 0;  // the session's answered keys when it was placed
  };
  struct Writer {  // an answer to the desktop being written into its pipe
    PortalClipboard* clipboard;
    std::uint32_t serial;
    int fd = -1;
    std::string data;
    std::size_t offset = 0;
    guint watch = 0;
    std::uint64_t read_of = 0;  // the placement whose text an application reads; 0: none
  };

  bool place(const std::string& text, bool transient) {
    if (!session_.clipboard_enabled()) return false;
    const std::uint64_t placement = ++placements_;
    owned_ = Owned{text, transient, false, placement, session_.keys_answered()};
    awaiting_owner_ = true;
    if (owner_timer_ != 0) g_source_remove(std::exchange(owner_timer_, 0));
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
    for (const char* t : kTextTypes) g_variant_builder_add(&types, "s", t);
    if (transient) g_variant_builder_add(&types, "s", kSecretHint);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "mime_types", g_variant_builder_end(&types));
    call_portal(session_.bus(), kClipboard, "SetSelection",
                g_variant_new("(oa{sv})", session_.handle().c_str(), &options),
                [alive = std::weak_ptr<PortalClipboard*>(alive_), placement](
                    GVariant*, GUnixFDList*, const std::string& error) {
                  auto self = alive.lock();
                  if (!self || !*self || (*self)->placements_ != placement) return;
                  if (!error.empty()) {
                    (*self)->owned_.reset();
                    (*self)->awaiting_owner_ = false;
                  } else if ((*self)->awaiting_owner_ && (*self)->owner_timer_ == 0) {
                    (*self)->await_owner();
                  }
                });
    return true;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* parameters, gpointer data) noexcept {
    auto& self = *static_cast<PortalClipboard*>(data);
    const gchar* session = nullptr;
    if (std::strcmp(signal, "SelectionTransfer") == 0) {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osu)"))) return;
      const gchar* mime = nullptr;
      std::uint32_t serial = 0;
      g_variant_get(parameters, "(&o&su)", &session, &mime, &serial);
      if (self.session_.handle() == session) self.transfer(mime, serial);
      return;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sv})"))) return;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o@a{sv})", &session, &options);
    if (self.session_.handle() == session) self.owner_changed(options);
    g_variant_unref(options);
  }

  // A desktop that never says the selection is ours is taken at its word after this.
  static constexpr Millis kOwnerLimit{1000};

  void await_owner() {
    owner_timer_ = g_timeout_add(
        static_cast<guint>(kOwnerLimit.count()),
        [](gpointer data) noexcept -> gboolean {
          auto& self = *static_cast<PortalClipboard*>(data);
          self.owner_timer_ = 0;
          self.awaiting_owner_ = false;
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void owner_changed(GVariant* options) {
    gboolean ours = FALSE;
    g_variant_lookup(options, "session_is_owner", "b", &ours);
    if (!ours) owned_.reset();
    if (ours) {
      awaiting_owner_ = false;
      if (owner_timer_ != 0) g_source_remove(std::exchange(owner_timer_, 0));
    }
    offered_.clear();
    offered_known_ = false;
    if (GVariant* types = g_variant_lookup_value(options, "mime_types", G_VARIANT_TYPE("as"))) {
      offered_known_ = true;
      GVariantIter iter;
      g_variant_iter_init(&iter, types);
      for (const gchar* t = nullptr; g_variant_iter_next(&iter, "&s", &t);)
        offered_.emplace_back(t);
      g_variant_unref(types);
    }
  }

  void transfer(const char* mime, std::uint32_t serial) {
    // Asked for before the desktop took our new selection: a transfer of the one being replaced,
    // which the desktop has cancelled. Answering it anyway ended xdg-desktop-portal 1.20.
    if (awaiting_owner_) return;
    if (!owned_) return write_done(serial, false);
    std::string data;
    std::uint64_t read_of = 0;
    if (std::strcmp(mime, kSecretHint) == 0) {
      if (!owned_->transient) return write_done(serial, false);
      data = "secret";
    } else {
      data = owned_->text;
      // Asked for once the chord's keys are being taken: the application the paste went to.
      if (session_.keys_answered() > owned_->keys_before) read_of = owned_->placement;
    }
    ++writes_;
    call_portal(
        session_.bus(), kClipboard, "SelectionWrite",
        g_variant_new("(ou)", session_.handle().c_str(), serial),
        [this, alive = std::weak_ptr<PortalClipboard*>(alive_), serial, read_of,
         data = std::move(data)](GVariant* reply, GUnixFDList* fds, const std::string&) {
          const int fd = reply_fd(reply, fds);
          auto self = alive.lock();
          if (!self || !*self) {
            if (fd >= 0) ::close(fd);
            return;
          }
          if (fd < 0) {
            --writes_;
            return write_done(serial, false);
          }
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
          auto writer = std::make_unique<Writer>(Writer{this, serial, fd, data, 0, 0, read_of});
          Writer* w = writer.get();
          writers_.push_back(std::move(writer));
          write_some(*w);
        });
  }

  void write_some(Writer& writer) {
    if (write_available(writer.fd, writer.data, writer.offset) == PipeState::would_block) {
      // A slow reader: the rest goes when the pipe has room.
      if (writer.watch == 0)
        writer.watch = g_unix_fd_add(
            writer.fd, G_IO_OUT,
            [](gint, GIOCondition, gpointer data) noexcept -> gboolean {
              auto& w = *static_cast<Writer*>(data);
              w.clipboard->write_some(w);
              return G_SOURCE_CONTINUE;
            },
            &writer);
      return;
    }
    finish_writer(writer, writer.offset == writer.data.size());
    std::erase_if(writers_, [&writer](const auto& w) { return w.get() == &writer; });
  }

  void finish_writer(Writer& writer, bool complete) {
    if (writer.watch != 0) g_source_remove(std::exchange(writer.watch, 0));
    if (writer.fd >= 0) ::close(std::exchange(writer.fd, -1));
    --writes_;
    if (complete && writer.read_of != 0 && owned_ && owned_->placement == writer.read_of)
      owned_->read = true;
    write_done(writer.serial, complete);
  }

  void write_done(std::uint32_t serial, bool success) {
    call_portal(session_.bus(), kClipboard, "SelectionWriteDone",
                g_variant_new("(oub)", session_.handle().c_str(), serial, success), nullptr);
  }

  void read_some() {
    if (read_available(reader_fd_, read_bytes_) == PipeState::would_block) return;
    finish_read(utf8_text(std::move(read_bytes_)));
  }

  void finish_read(std::optional<std::string> text) {
    auto done = std::move(read_done_);
    cancel_read();
    if (done) done(std::move(text));
  }

  RemoteSession& session_;
  std::shared_ptr<PortalClipboard*> alive_ = std::make_shared<PortalClipboard*>(this);
  std::vector<guint> subscriptions_;
  std::optional<Owned> owned_;
  std::uint64_t placements_ = 0;
  // The mime types of the clipboard's current owner, once the desktop has said.
  std::vector<std::string> offered_;
  bool offered_known_ = false;
  std::vector<std::unique_ptr<Writer>> writers_;
  int writes_ = 0;               // transfers asked for and not yet written whole or given up
  bool awaiting_owner_ = false;  // a selection set, and the desktop has not yet said it is ours
  guint owner_timer_ = 0;
  std::function<void(std::optional<std::string>)> read_done_;
  std::uint64_t reads_ = 0;
  int reader_fd_ = -1;
  guint reader_watch_ = 0;
  std::string read_bytes_;
};

}  // namespace

PortalOffer probe_portals(const portal::Connection& connection) {
  PortalOffer offer;
  offer.remote_desktop = portal::interface_version(connection, kRemoteDesktop);
  if (offer.remote_desktop)
    offer.device_types =
        portal::uint_property(connection, kRemoteDesktop, "AvailableDeviceTypes").value_or(0);
  offer.clipboard = portal::interface_version(connection, kClipboard);
  return offer;
}

Result<std::unique_ptr<Paste>> create_portal_paste(PortalPasteOptions options) {
  if (!options.connection) return fail("no session bus");
  if (!options.offer.keyboard())
    return fail("the desktop offers no remote keyboard (org.freedesktop.portal.RemoteDesktop)");
  WaylandPasteParts parts;
  if (options.data_control) {
    auto seat = WaylandSeat::connect(options.wayland_display);
    if (!seat || seat->data_control() == nullptr)
      return fail("the compositor offers no clipboard access (zwlr_data_control_manager_v1)");
    parts.device = std::make_unique<DataControlDevice>(seat.get());
    parts.clipboard = std::make_unique<DataControlClipboard>(
        *parts.device, DataControlClipboard::Which::clipboard);
    if (parts.device->has_primary())
      parts.primary = std::make_unique<DataControlClipboard>(*parts.device,
                                                             DataControlClipboard::Which::primary);
    parts.at_exit = [device = parts.device.get(), keeper = options.keeper] {
      device->hand_over(keeper, Millis(2000));
    };
    parts.seat = std::move(seat);
  } else if (!options.offer.clipboard_on_session()) {
    // Without a clipboard the chord would paste whatever the user copied last: asking the user
    // for remote input would buy nothing.
    return fail(
        "the desktop offers no clipboard access to programs (org.freedesktop.portal.Clipboard)");
  }
  auto session = std::make_shared<RemoteSession>(options, !options.data_control);
  RemoteSession* s = session.get();
  auto keys = std::make_unique<PortalKeySender>(*s);
  PortalKeySender* k = keys.get();
  std::function<void()> keep_selection;
  if (!parts.clipboard) {
    parts.clipboard = std::make_unique<PortalClipboard>(*s);
    keep_selection = [clipboard = parts.clipboard.get()] {
      // A Wayland selection dies with its owner, and a portal session cannot be handed to a
      // keeper: while we own the clipboard the desktop is served a moment longer, so that its
      // own clipboard keeping (GNOME's, KDE's) can copy the text.
      if (!clipboard->holds_placed_text()) return;
      const gint64 until = g_get_monotonic_time() + 500 * 1000;
      while (g_get_monotonic_time() < until) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
      }
    };
  } else {
    keep_selection = std::move(parts.at_exit);
  }
  // The process ends without destructors: a key still down is let go first.
  parts.at_exit = [k, keep_selection = std::move(keep_selection)] {
    k->let_go_now();
    if (keep_selection) keep_selection();
  };
  parts.keys = std::move(keys);
  parts.blocker = [s] { return s->refusal(); };
  parts.when_ready = [s](std::function<void(std::optional<std::string>)> then) {
    s->when_ready(std::move(then));
  };
  parts.get_ready = [alive = s->alive(), pace = std::move(options.when_to_ask)] {
    auto ask = [alive] {
      if (auto self = alive.lock(); self && *self) (*self)->start();
    };
    if (pace)
      pace(std::move(ask));
    else
      ask();
  };
  parts.session = std::move(session);
  return assemble_wayland_paste(std::move(parts));
}

}  // namespace dorvex::inject
