#include "inject/platform/linux/portal_key_sender.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "inject/sequential_keys.h"

namespace dorvex::inject {
namespace {

// Keys as keysyms: the desktop finds them in the user's own layout. The portal handles each call
// on a thread of its own and may forward calls that arrive together in another order (a bare "v",
// or a key left down), so each key goes out once the previous one was answered.
class PortalKeySender final : public PortalKeys {
 public:
  explicit PortalKeySender(RemoteSession& session)
      : session_(session),
        keys_([this](std::uint32_t keysym, bool down, SequentialKeys::Answer answer) {
          notify(keysym, down, std::move(answer));
        }) {}
  ~PortalKeySender() override { let_go_now(); }

  // For the end of the process, whose loop no longer runs: any key that may be down is released
  // now, in order, each waited for briefly.
  void let_go_now() override {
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
    session_.portal().call(
        kRemoteDesktop, "NotifyKeyboardKeysym", key_params(keysym, down),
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

}  // namespace

std::unique_ptr<PortalKeys> make_portal_key_sender(RemoteSession& session) {
  return std::make_unique<PortalKeySender>(session);
}

}  // namespace dorvex::inject
