#pragma once
// The client's wiring, the same on every platform: the command table over the capabilities the
// entry point made, the setup step in its order once the windows exist, and the way out.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.h"
#include "host/bridge.h"
#include "host/chord_commands.h"
#include "host/tray.h"
#include "hotkey/hotkey_gate.h"
#include "hotkey/keyboard_hook.h"
#include "inject/paste.h"
#include "store/local_store.h"

namespace dorvex {

// What the client is made of besides its windows. The entry point makes each capability for its
// platform; this owns them for the life of the process.
struct Client {
  // Filled in once the toolkit host exists; commands read it only when they run.
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  // The settings and the history; `files` first, the store uses it.
  std::unique_ptr<store::FileAccess> files;
  std::unique_ptr<store::LocalStore> store;
  // The audio inputs the bubble found, for the tray's list; main thread.
  std::vector<TrayChoice> microphones;
  // Starting at login, as the platform offers it (set by the setup step); main thread.
  std::optional<TraySwitch> autostart;
  std::unique_ptr<Paste> paste;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<KeyboardHook> hook;
  // Every source of the chord reports through it; it applies the mode. Set by the entry point.
  std::shared_ptr<HotkeyGate> gate;
  // Whose chord it is in this session; set by the entry point before the command table.
  ChordSession chord_session;
  // Set once a page has reported a sign-in; read from any thread.
  std::atomic<bool> signed_in{false};
};

// Opens the store in the profile folder; its lines go to standard error.
void open_store(Client& client, std::unique_ptr<store::FileAccess> files, std::string folder);

// The bridge's command table for this client. `client.paste` (and `client.store`, when there is
// one) must be set and outlive the table.
std::vector<Command> client_commands(Client& client);

// What the setup step needs from the platform.
struct SetupStep {
  std::string_view website_origin;
  // The tray's actions; an empty `quit` means leave(client, code).
  TrayOptions tray;
  // Installs the platform's hotkey hook; null when it cannot.
  std::function<std::unique_ptr<KeyboardHook>(AppHandle)> install_hook;
  // Subscribes a host listener to a page event (the toolkit host's listen()).
  std::function<void(std::string event, Bridge::Listener)> listen;
};

// The setup step in its order, on the main thread once every window exists: the tray's menu (a
// failure is one "Tray setup error: " line on standard error) with the history and the settings
// the store keeps, the hotkey hook linked to the paste with the stored chord and mode (again at
// every settings-changed), and the sign-in listener that switches from the sign-in window to the
// bubble.
void run_setup_step(Client& client, SetupStep step);

// Gives the hook and the gate the chord and mode the settings ask for now.
void apply_chord_settings(Client& client);

// Every way out but a failed start: the tray icon goes, a pending clipboard restore is done now
// and the user's clipboard text outlives the process; then the process ends at once with `code`.
[[noreturn]] void leave(Client& client, int code);

}  // namespace dorvex
