#include "hotkey/platform/linux/portal_shortcuts.h"

#include <cstring>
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
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_->bus, id);
  }

  // The portal's keys: held from Activated until Deactivated.
  bool chord_keys_held() override { return activated_; }
  void expect_own_key(std::uint32_t, bool) override {}
  void withdraw_own_key() override {}

  void start() {
    for (const char* signal : {"Activated", "Deactivated"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          connection_->bus, nullptr, kShortcuts, signal, portal::kObjectPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
    }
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
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* parameters, gpointer data) noexcept {
    auto& hook = *static_cast<PortalShortcutHook*>(data);
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (hook.session_.empty() || hook.session_ != session || std::strcmp(id, kShortcutId) != 0)
      return;
    const bool press = std::strcmp(signal, "Activated") == 0;
    hook.activated_ = press;
    hook.gate_->trigger(press ? TriggerAction::press : TriggerAction::release);
  }

  void report(bool works, const std::string& line) {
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
    if (!response.error.empty())
      return report(false, "binding the shortcut failed: " + response.error);
    if (response.code == 1)
      return report(false, "the shortcut was declined in the desktop's dialog");
    if (response.code != 0) return report(false, "the desktop did not bind the shortcut");
    std::string trigger;
    if (GVariant* list =
            g_variant_lookup_value(response.results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      const gchar* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
        if (std::strcmp(id, kShortcutId) == 0)
          trigger = portal::lookup_string(props, "trigger_description");
        g_variant_unref(props);
      }
      g_variant_unref(list);
    }
    report(true, "the desktop's shortcut " +
                     (trigger.empty() ? std::string(kPreferredTrigger) : trigger));
  }

  std::unique_ptr<portal::Connection> connection_;
  std::shared_ptr<HotkeyGate> gate_;
  ShortcutOutcome outcome_;
  std::shared_ptr<PortalShortcutHook*> alive_;  // answers that come after us find null
  std::vector<guint> subscriptions_;
  std::string session_;
  bool activated_ = false;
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
