#pragma once
// The commands of the dictation history, the client's settings and the microphone list, for the
// bridge's table: the pages reach the local store through them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// history_list, keep_dictation, kept_audio, kept_heard, history_retry, history_copy,
// history_delete, history_clear, get_settings, set_microphones, show_history and hide_history. The
// context's members outlive the table.
std::vector<Command> history_commands(HistoryContext context);

// Audio crosses the bridge as base64 (RFC 4648, padded); decoding fails on anything else.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// The settings as the pages see them: {"keepHistory", "sounds", "microphone"}, and under their
// settings.json names "hotkey", "hotkey_mode", "after_dictation", "restore_clipboard" and
// "own_words" ([{said, written}]), and the chord's fields (chord_payload).
Json settings_payload(const store::Settings& settings, const ChordSession& chord = {});

}  // namespace dorvex
