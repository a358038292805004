#include "hotkey/platform/linux/portal_shortcuts.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace dorvex {
namespace {

constexpr char kShortcuts[] = "org.freedesktop.portal.GlobalShortcuts";

class GateOnlyHook final : public KeyboardHook {
 public:
  explicit GateOnlyHook(std::shared_ptr<HotkeyGate> gate) : gate_(std::move(gate)) {}
  bool chord_keys_held() override { return gate_->engaged(); }
  void expect_own_key(std::uint32_t, bool) override {}
  void withdraw_own_key() override {}

 private:
  std::shared_ptr<HotkeyGate> gate_;
};

class PortalShortcutHook final : public KeyboardHook {
 public:
  PortalShortcutHook(std::unique_ptr<portal::Connection> connection,
                     std::shared_ptr<HotkeyGate> gate, ShortcutOutcome outcome)
      : connection_(std::move(connection)),
        gate_(std::move(gate)),
        outcome_(std::move(outcome)),
        alive_(std::make_shared<PortalShortcutHook*>(this)) {}
  ~PortalShortcutHook() override {
    *alive_ = nullptr;
    if (list_timer_ != 0) g_source_remove(list_timer_);
    if (cancel_list_) cancel_list_();
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_->bus, id);
  }

  // The portal's keys: held from Activated until Deactivated.
  bool chord_keys_held() override { return activated_; }
  void expect_own_key(std::uint32_t, bool) override {}
  void withdraw_own_key() override {}

  void start() {
    for (const char* signal : {"Activated", "Deactivated", "ShortcutsChanged"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          connection_->bus, nullptr, kShortcuts, signal, portal::kObjectPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
    }
  }

  void get_ready() override {
    if (std::exchange(asked_, true)) return;
    const std::string session_token = portal::new_token();
    std::weak_ptr<PortalShortcutHook*> alive = alive_;
    portal::call_with_request(
        *connection_, kShortcuts, "CreateSession",
        [&session_token](const char* handle_token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(handle_token));
          g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                g_variant_new_string(session_token.c_str()));
          return g_variant_new("(a{sv})", &options);
        },
        [alive](const portal::Response& response) {
          if (auto self = alive.lock(); self && *self) (*self)->session_created(response);
        });
  }

 private:
  // A portal that has not listed the shortcuts by then is taken at its word.
  static constexpr guint kListLimitMs = 5000;

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* parameters, gpointer data) noexcept {
    auto& hook = *static_cast<PortalShortcutHook*>(data);
    const gchar* session = nullptr;
    if (std::strcmp(signal, "ShortcutsChanged") == 0) {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
      GVariant* list = nullptr;
      g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
      if (!hook.session_.empty() && hook.session_ == session)
        hook.changed_trigger_ = trigger_of(list);
      g_variant_unref(list);
      return;
    }
    const gchar* id = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (hook.session_.empty() || hook.session_ != session || std::strcmp(id, kShortcutId) != 0)
      return;
    const bool press = std::strcmp(signal, "Activated") == 0;
    hook.activated_ = press;
    // The desktop said the binding failed, yet the shortcut fires: it works.
    if (press && hook.reported_ && !hook.works_)
      hook.report(true,
                  "the desktop's shortcut (it fired although the desktop said it was not bound)");
    hook.gate_->trigger(press ? TriggerAction::press : TriggerAction::release);
  }

  // The trigger the desktop gave our shortcut in an a(sa{sv}) list; empty when it is not there.
  static std::string trigger_of(GVariant* list) {
    std::string trigger;
    if (list == nullptr) return trigger;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      if (std::strcmp(id, kShortcutId) == 0)
        trigger = portal::lookup_string(props, "trigger_description");
      g_variant_unref(props);
    }
    return trigger;
  }
  static std::string trigger_in(GVariant* results) {
    if (results == nullptr) return {};
    GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    std::string trigger = trigger_of(list);
    if (list != nullptr) g_variant_unref(list);
    return trigger;
  }

  void report(bool works, const std::string& line) {
    reported_ = true;
    works_ = works;
    if (outcome_) outcome_(works, line);
  }

  void session_created(const portal::Response& response) {
    if (!response.error.empty() || response.code != 0) {
      report(false, "the desktop refused a shortcut session" +
                        (response.error.empty() ? std::string() : ": " + response.error));
      return;
    }
    session_ = portal::lookup_string(response.results, "session_handle");
    if (session_.empty()) return report(false, "the desktop gave no shortcut session");
    std::weak_ptr<PortalShortcutHook*> alive = alive_;
    const std::string session = session_;
    portal::call_with_request(
        *connection_, kShortcuts, "BindShortcuts",
        [&session](const char* handle_token) {
          GVariantBuilder shortcut;
          g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&shortcut, "{sv}", "description",
                                g_variant_new_string(kShortcutDescription));
          g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger",
                                g_variant_new_string(kPreferredTrigger));
          GVariantBuilder shortcuts;
          g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
          g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &shortcut);
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(handle_token));
          return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options);
        },
        [alive](const portal::Response& answer) {
          if (auto self = alive.lock(); self && *self) (*self)->bound(answer);
        });
  }

  void bound(const portal::Response& response) {
    if (response.error.empty() && response.code == 0) {
      const std::string trigger = trigger_in(response.results);
      return report(true, "the desktop's shortcut " +
                              (trigger.empty() ? std::string(kPreferredTrigger) : trigger));
    }
    // Some desktops answer "ended otherwise" after a grab that worked (GNOME 48 does, having said
    // ShortcutsChanged first): what the session holds decides.
    const std::string failure =
        !response.error.empty() ? "binding the shortcut failed: " + response.error
        : response.code == 1    ? std::string("the shortcut was declined in the desktop's dialog")
                                : std::string("the desktop did not bind the shortcut");
    if (!changed_trigger_.empty())
      return report(true,
                    "the desktop's shortcut " + changed_trigger_ + " (" + answered(response) + ")");
    list_shortcuts(failure, answered(response));
  }

  static std::string answered(const portal::Response& response) {
    return response.error.empty() ? "it answered " + std::to_string(response.code)
                                  : "it answered with an error";
  }

  void list_shortcuts(const std::string& failure, const std::string& answer) {
    std::weak_ptr<PortalShortcutHook*> alive = alive_;
    const std::string session = session_;
    cancel_list_ = portal::call_with_request(
        *connection_, kShortcuts, "ListShortcuts",
        [&session](const char* handle_token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(handle_token));
          return g_variant_new("(oa{sv})", session.c_str(), &options);
        },
        [alive, failure, answer](const portal::Response& listed) {
          auto self = alive.lock();
          if (!self || !*self) return;
          PortalShortcutHook& hook = **self;
          if (hook.list_timer_ != 0) g_source_remove(std::exchange(hook.list_timer_, 0));
          std::string trigger = hook.changed_trigger_;
          if (trigger.empty() && listed.error.empty() && listed.code == 0)
            trigger = trigger_in(listed.results);
          if (trigger.empty()) return hook.report(false, failure);
          hook.report(true, "the desktop's shortcut " + trigger + " (" + answer + ")");
        });
    list_failure_ = failure;
    list_timer_ = g_timeout_add(
        kListLimitMs,
        [](gpointer data) noexcept -> gboolean {
          auto& hook = *static_cast<PortalShortcutHook*>(data);
          hook.list_timer_ = 0;
          if (hook.cancel_list_) hook.cancel_list_();
          hook.report(false, hook.list_failure_ + " (and did not list the session's shortcuts)");
          return G_SOURCE_REMOVE;
        },
        this);
  }

  std::unique_ptr<portal::Connection> connection_;
  std::shared_ptr<HotkeyGate> gate_;
  ShortcutOutcome outcome_;
  std::shared_ptr<PortalShortcutHook*> alive_;  // answers that come after us find null
  std::vector<guint> subscriptions_;
  std::string session_;
  std::string changed_trigger_;  // what ShortcutsChanged last said of our shortcut
  bool activated_ = false;
  bool asked_ = false;
  bool reported_ = false;
  bool works_ = false;
  portal::CancelRequest cancel_list_;
  guint list_timer_ = 0;
  std::string list_failure_;
};

}  // namespace

std::unique_ptr<KeyboardHook> install_portal_shortcut_hook(
    std::unique_ptr<portal::Connection> connection, std::shared_ptr<HotkeyGate> gate,
    ShortcutOutcome outcome) {
  auto hook = std::make_unique<PortalShortcutHook>(std::move(connection), std::move(gate),
                                                   std::move(outcome));
  hook->start();
  return hook;
}

std::unique_ptr<KeyboardHook> gate_only_hook(std::shared_ptr<HotkeyGate> gate) {
  return std::make_unique<GateOnlyHook>(std::move(gate));
}

}  // namespace dorvex
