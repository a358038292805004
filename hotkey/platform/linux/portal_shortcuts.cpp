/*
 * Provides keyboard hooks that see no raw keys: one reads the gate's state, the other receives a
 * global shortcut from the desktop portal. The portal hook subscribes to signals at installation,
 * but creates its session and binds the shortcut only on the first get_ready. Activated and
 * Deactivated then become presses and releases at the gate. When binding does not clearly succeed,
 * the hook falls back on the trigger announced by ShortcutsChanged, and then on a listing limited
 * by a timer, before it reports the outcome.
 */
#include "hotkey/platform/linux/portal_shortcuts.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace dorvex {
namespace {

constexpr char kShortcuts[] = "org.freedesktop.portal.GlobalShortcuts";

// Used where other sources feed the gate: it installs nothing and answers only from what they
// reported.
class GateOnlyHook final : public KeyboardHook {
 public:
  explicit GateOnlyHook(std::shared_ptr<HotkeyGate> gate) : gate_(std::move(gate)) {}
  bool chord_keys_held() override { return gate_->engaged(); }
  void expect_own_key(std::uint32_t, bool) override {}
  void withdraw_own_key() override {}

 private:
  std::shared_ptr<HotkeyGate> gate_;
};

// The callbacks it registers capture a raw this, so the object must stay at one address while they
// can run.
class PortalShortcutHook final : public KeyboardHook {
 public:
  PortalShortcutHook(std::shared_ptr<portal::Connection> connection,
                     std::shared_ptr<HotkeyGate> gate, ShortcutOutcome outcome)
      : session_(std::move(connection), kShortcuts),
        gate_(std::move(gate)),
        outcome_(std::move(outcome)) {}
  ~PortalShortcutHook() override {
    // The timer holds a raw pointer to this hook and would otherwise fire on a destroyed object.
    if (list_timer_ != 0) g_source_remove(list_timer_);
  }

  // The portal's keys: held from Activated until Deactivated.
  bool chord_keys_held() override { return activated_; }
  void expect_own_key(std::uint32_t, bool) override {}
  void withdraw_own_key() override {}

  void start() {
    for (const char* signal : {"Activated", "Deactivated", "ShortcutsChanged"}) {
      session_.subscribe(kShortcuts, signal, [this](const char* name, GVariant* parameters) {
        on_signal(name, parameters);
      });
    }
  }

  // Version 2 of the portal has the desktop's own dialog; before the session exists (or while
  // nobody is signed in) there is nothing to configure yet.
  bool configure_shortcuts() override {
    if (session_.handle().empty()) return false;
    // An unknown version counts as unsupported, so the dialog is not requested on a guess.
    const auto version = portal::interface_version(session_.connection(), kShortcuts);
    if (!version || *version < 2) return false;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    session_.call(
        kShortcuts, "ConfigureShortcuts",
        g_variant_new("(os@a{sv})", session_.handle().c_str(), "", g_variant_builder_end(&options)),
        [](GVariant*, GUnixFDList*, const std::string& error) {
          if (!error.empty())
            std::fprintf(stderr, "[Dorvex] Wayland hotkey: the desktop's dialog failed: %s\n",
                         error.c_str());
        },
        std::chrono::seconds(30));
    // True means the request was made, not that the dialog opened; a later failure only reaches
    // stderr.
    return true;
  }

  void get_ready() override {
    // The flag is set before the session is requested and is never cleared, so a refused session
    // is not asked for again by this hook.
    if (std::exchange(asked_, true)) return;
    session_.create(
        nullptr, [this](const portal::Response& response) { session_created(response); }, nullptr);
  }

 private:
  // A portal that has not listed the shortcuts by then is taken at its word.
  static constexpr guint kListLimitMs = 5000;

  // A signal of our session (the session object has checked that).
  void on_signal(const char* signal, GVariant* parameters) {
    PortalShortcutHook& hook = *this;
    if (std::strcmp(signal, "ShortcutsChanged") == 0) {
      // g_variant_get requires a format that fits the value, so an unexpected signature is dropped
      // before unpacking.
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
      GVariant* list = nullptr;
      // The "@" format gives a new reference to the list, which has to be released below; the
      // session path is skipped.
      g_variant_get(parameters, "(&o@a(sa{sv}))", nullptr, &list);
      hook.changed_trigger_ = trigger_of(list);
      g_variant_unref(list);
      return;
    }
    const gchar* id = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    // The id is borrowed from parameters and is valid only while they live.
    g_variant_get(parameters, "(&o&sta{sv})", nullptr, &id, nullptr, nullptr);
    if (std::strcmp(id, kShortcutId) != 0) return;
    const bool press = std::strcmp(signal, "Activated") == 0;
    // Set before the gate is told, so a listener asking chord_keys_held during the event already
    // sees the new state.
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
    // The id is borrowed, but props is a new reference on every step and must be released each
    // time, whether or not the id matched.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      if (std::strcmp(id, kShortcutId) == 0)
        trigger = portal::lookup_string(props, "trigger_description");
      g_variant_unref(props);
    }
    return trigger;
  }
  static std::string trigger_in(GVariant* results) {
    if (results == nullptr) return {};
    // Null when the entry is missing or has another type; trigger_of turns that into an empty
    // trigger.
    GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    std::string trigger = trigger_of(list);
    if (list != nullptr) g_variant_unref(list);
    return trigger;
  }

  // May run twice: a failure can be followed by a success once the shortcut fires. The works_ flag
  // then stops further presses from reporting again.
  void report(bool works, const std::string& line) {
    reported_ = true;
    works_ = works;
    if (outcome_) outcome_(works, line);
  }

  // Second step after get_ready: only a successful session goes on to bind the shortcut, and a
  // refusal ends the sequence with a report.
  void session_created(const portal::Response& response) {
    if (portal::verdict_of(response) != portal::Verdict::success) {
      report(false, "the desktop refused a shortcut session" +
                        (response.error.empty() ? std::string() : ": " + response.error));
      return;
    }
    // The builder below captures this local by reference, so it may run only during the request
    // call; the answer callback does not use it.
    const std::string session = session_.handle();
    session_.request(
        kShortcuts, "BindShortcuts",
        [&session](const char* handle_token) {
          GVariantBuilder shortcut;
          g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&shortcut, "{sv}", "description",
                                g_variant_new_string(kShortcutDescription));
          g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger",
                                g_variant_new_string(kPreferredTrigger));
          GVariantBuilder shortcuts;
          g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
          // Adding the inner builder by pointer also ends it, so it must not be used or cleared
          // afterwards. The same holds for the shortcuts builder in g_variant_new.
          g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &shortcut);
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          return g_variant_new("(oa(sa{sv})s@a{sv})", session.c_str(), &shortcuts, "",
                               portal::options_with_token(handle_token, options));
        },
        [this](const portal::Response& answer) { bound(answer); });
  }

  // Evidence is weighed in order: a success answer, then a trigger already announced by
  // ShortcutsChanged, then a listing of the session's shortcuts. The failure text is prepared
  // early because the last step may still need it.
  void bound(const portal::Response& response) {
    if (portal::verdict_of(response) == portal::Verdict::success) {
      const std::string trigger = trigger_in(response.results);
      // The desktop may describe no trigger; the preferred one is then named in the report.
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

  // The last resort after an unsuccessful answer to the binding. Either the answer or the timer
  // reports the result, and each one puts the other out of action first.
  void list_shortcuts(const std::string& failure, const std::string& answer) {
    const std::string session = session_.handle();
    session_.request(
        kShortcuts, "ListShortcuts",
        [&session](const char* handle_token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          return g_variant_new("(o@a{sv})", session.c_str(),
                               portal::options_with_token(handle_token, options));
        },
        [this, failure, answer](const portal::Response& listed) {
          PortalShortcutHook& hook = *this;
          // The answer came in time, so the limit is lifted. The id is zeroed to keep the
          // destructor from removing the source a second time.
          if (hook.list_timer_ != 0) g_source_remove(std::exchange(hook.list_timer_, 0));
          // ShortcutsChanged may have arrived while the listing was pending; its trigger takes
          // precedence and counts even if the listing failed.
          std::string trigger = hook.changed_trigger_;
          if (trigger.empty() && portal::verdict_of(listed) == portal::Verdict::success)
            trigger = trigger_in(listed.results);
          if (trigger.empty()) return hook.report(false, failure);
          hook.report(true, "the desktop's shortcut " + trigger + " (" + answer + ")");
        });
    // Kept in a member because the timer's callback is a plain C function pointer and can capture
    // nothing.
    list_failure_ = failure;
    list_timer_ = g_timeout_add(
        kListLimitMs,
        [](gpointer data) noexcept -> gboolean {
          auto& hook = *static_cast<PortalShortcutHook*>(data);
          // Returning G_SOURCE_REMOVE destroys the source, so the stored id has to be forgotten
          // before the destructor could use it.
          hook.list_timer_ = 0;
          // The pending request is given up before the failure is reported.
          hook.session_.cancel_request();
          hook.report(false, hook.list_failure_ + " (and did not list the session's shortcuts)");
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Closed with the hook: the desktop lets the shortcut go.
  portal::Session session_;
  std::shared_ptr<HotkeyGate> gate_;
  ShortcutOutcome outcome_;
  // A later ShortcutsChanged without our id empties it again.
  std::string changed_trigger_;  // what ShortcutsChanged last said of our shortcut
  bool activated_ = false;
  bool asked_ = false;
  bool reported_ = false;
  // Meaningful only once reported_ is set; before that, false just means undecided.
  bool works_ = false;
  guint list_timer_ = 0;
  std::string list_failure_;
};

}  // namespace

std::unique_ptr<KeyboardHook> install_portal_shortcut_hook(
    std::shared_ptr<portal::Connection> connection, std::shared_ptr<HotkeyGate> gate,
    ShortcutOutcome outcome) {
  auto hook = std::make_unique<PortalShortcutHook>(std::move(connection), std::move(gate),
                                                   std::move(outcome));
  // Signals are subscribed before any session exists, so a ShortcutsChanged sent ahead of the
  // binding's answer can be caught. The user is asked for nothing until get_ready.
  hook->start();
  return hook;
}

std::unique_ptr<KeyboardHook> gate_only_hook(std::shared_ptr<HotkeyGate> gate) {
  return std::make_unique<GateOnlyHook>(std::move(gate));
}

}  // namespace dorvex
