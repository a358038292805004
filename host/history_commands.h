#pragma once
// The commands of the dictation history, the client's settings and the microphone list, for the
// bridge's table: the pages reach the local store through them.
#include <functional>
#include <memory>
#include <vector>

#include "common/app_handle.h"
#include "host/bridge.h"
#include "host/chord_commands.h"
#include "host/tray_menu.h"
#include "inject/paste.h"
#include "store/local_store.h"

namespace dorvex {

struct HistoryContext {
  std::shared_ptr<const AppHandle> app;
  Paste& paste;
  store::LocalStore& store;
  // The audio inputs the bubble found ({id, label}, `chosen` unset), on the main thread.
  std::function<void(std::vector<TrayChoice> devices)> microphones_found;
  // Whose chord it is, for the settings payload; null: the client's.
  const ChordSession* chord = nullptr;
};

// history_list, history_copy, history_delete, history_clear, get_settings, set_microphones,
// show_history and hide_history. The context's members outlive the table.
std::vector<Command> history_commands(HistoryContext context);

// The settings as the pages see them: {"keepHistory", "sounds", "microphone"} and the chord's
// fields (chord_payload).
Json settings_payload(const store::Settings& settings, const ChordSession& chord = {});

// The chord's settings while the store may not know them yet: the defaults then.
template <typename S>
std::string settings_hotkey(const S& settings) {
  if constexpr (requires { settings.hotkey; })
    return settings.hotkey;
  else
    return "Ctrl+Win";
}
template <typename S>
std::string settings_hotkey_mode(const S& settings) {
  if constexpr (requires { settings.hotkey_mode; })
    return settings.hotkey_mode;
  else
    return "hold";
}

}  // namespace dorvex
