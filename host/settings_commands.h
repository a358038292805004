#pragma once
// The settings window's commands: one partial change of the settings, what the tray also shows
// (start at login, the microphones), the own words applied for the bubble's preview, and the
// window itself. Every change is kept by the store and told to every page and the tray.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.h"
#include "host/bridge.h"
#include "host/chord_commands.h"
#include "host/tray_menu.h"
#include "store/local_store.h"
#include "text/own_words.h"

namespace dorvex {

// The own words made ready once per table, not per text; any thread.
class OwnWordsCache {
 public:
  // `text` with the table applied; an empty table leaves it as it is at no cost.
  std::string apply(const std::vector<text::OwnWord>& words, const std::string& text);

 private:
  std::mutex mutex_;
  std::vector<text::OwnWord> words_;
  std::shared_ptr<const text::OwnWords> table_;
};

struct SettingsContext {
  std::shared_ptr<const AppHandle> app;
  store::LocalStore& store;
  // Why a chord cannot be used (nullopt: it can); empty: every chord name is kept as it is.
  std::function<std::optional<std::string>(const std::string& hotkey)> chord_refusal;
  // The start-at-login switch, once the platform has made it; null where there is none.
  std::function<const TraySwitch*()> autostart;
  // The audio inputs the bubble found ({id, label}).
  std::function<std::vector<TrayChoice>()> microphones;
  // After a change: the tray shows it, the hook takes the chord. Main thread.
  std::function<void()> changed;
  // Whose chord it is, for the settings payload; null: the client's.
  const ChordSession* chord = nullptr;
};

// set_settings, settings_choices, apply_own_words, show_settings and hide_settings.
std::vector<Command> settings_commands(SettingsContext context);

// The settings-changed event with the settings as the pages see them (settings_payload).
void emit_settings_changed(const AppHandle& app, const store::Settings& settings,
                           const ChordSession& chord = {});

}  // namespace dorvex
