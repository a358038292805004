/*
 * A page's partial change is checked and applied to a copy of the stored settings, and the store
 * gets the copy only when every key has passed. The start-at-login switch is handled apart, since
 * it lives outside the store. The answer and the settings-changed event are both built from what
 * the store holds afterwards. The commands share one context and one cache of prepared own words,
 * and those marked for the pool may run off the main thread.
 */
#include "host/settings_commands.h"

#include <string_view>
#include <utility>

#include "host/history_commands.h"

namespace dorvex {
namespace {

CommandAnswer null_or_failure(const Status& s) {
  if (s) return Json(nullptr);
  return fail(s.error());
}

std::string invalid(std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `set_settings`: expected " +
         std::string(expected);
}

// The change a page asks for, applied to `settings`; `autostart` is not a stored setting.
Status apply_change(const Json& args, store::Settings& s, std::optional<bool>& autostart,
                    const SettingsContext& ctx) {
  // An empty object is refused too, so a call that gets past this names at least one setting.
  if (!args.is_object() || args.empty())
    return fail(invalid("settings", "an object of settings to change"));
  // Keys are taken one by one and the first bad one ends the loop, perhaps after others were
  // already written to s; the caller must then throw s away.
  for (const auto& [key, value] : args.items()) {
    const auto flag = [&](bool& into) -> Status {
      if (!value.is_boolean()) return fail(invalid(key, "true or false"));
      into = value.get<bool>();
      return {};
    };
    Status done;
    if (key == "keep_history") {
      done = flag(s.keep_history);
    } else if (key == "sounds") {
      done = flag(s.sounds);
    } else if (key == "restore_clipboard") {
      done = flag(s.restore_clipboard);
    } else if (key == "autostart") {
      bool on = false;
      done = flag(on);
      // Stays unset when the key is absent, which tells "leave it alone" from an explicit false.
      if (done) autostart = on;
    } else if (key == "microphone") {
      if (!value.is_string()) return fail(invalid(key, "a device id"));
      // An empty id is accepted: it is the system default's id in the microphone list.
      s.microphone = value.get<std::string>();
    } else if (key == "hotkey") {
      if (!value.is_string() || value.get_ref<const std::string&>().empty())
        return fail(invalid(key, "a chord"));
      const std::string chord = value.get<std::string>();
      if (ctx.chord_refusal) {
        if (auto why = ctx.chord_refusal(chord)) return fail(*why);
      }
      s.hotkey = chord;
    } else if (key == "hotkey_mode") {
      if (value == "hold")
        s.hotkey_mode = store::HotkeyMode::hold;
      else if (value == "toggle")
        s.hotkey_mode = store::HotkeyMode::toggle;
      else
        return fail(invalid(key, "\"hold\" or \"toggle\""));
    } else if (key == "after_dictation") {
      if (value == "paste")
        s.after_dictation = store::AfterDictation::paste;
      else if (value == "copy")
        s.after_dictation = store::AfterDictation::copy;
      else
        return fail(invalid(key, "\"paste\" or \"copy\""));
    } else if (key == "own_words") {
      const char* pairs = "a list of {said, written}";
      if (!value.is_array()) return fail(invalid(key, pairs));
      // Built aside, so that a malformed pair or a refused list leaves the old words in place.
      std::vector<text::OwnWord> words;
      for (const Json& item : value) {
        if (!item.is_object() || !item.contains("said") || !item["said"].is_string() ||
            !item.contains("written") || !item["written"].is_string())
          return fail(invalid(key, pairs));
        words.push_back({item["said"].get<std::string>(), item["written"].get<std::string>()});
      }
      // The window says the same before it asks; this is for a page that did not.
      if (auto why = text::own_words_refusal(words)) return fail(*why);
      s.own_words = std::move(words);
    } else {
      return fail("unknown setting `" + key + "` for command `set_settings`");
    }
    if (!done) return done;
  }
  return {};
}

Json choices(const SettingsContext& ctx) {
  const TraySwitch* autostart = ctx.autostart ? ctx.autostart() : nullptr;
  Json microphones = Json::array();
  if (ctx.microphones)
    for (const TrayChoice& m : ctx.microphones())
      microphones.push_back({{"id", m.id}, {"label", m.label}});
  // autostart is null when no switch can be read, which a page can tell from false, a switch that
  // is off.
  return Json{{"autostart", autostart && autostart->enabled ? Json(autostart->enabled()) : Json()},
              {"microphones", microphones}};
}

}  // namespace

std::string OwnWordsCache::apply(const std::vector<text::OwnWord>& words, const std::string& text) {
  if (words.empty()) return text;
  std::shared_ptr<const text::OwnWords> table;
  {
    std::lock_guard lock(mutex_);
    // The whole list is compared, so an edit to a single pair rebuilds the table. Building under
    // the lock makes threads that arrive with the same new list wait and share one table.
    if (!table_ || words != words_) {
      table_ = std::make_shared<const text::OwnWords>(words);
      words_ = words;
    }
    // The local copy keeps this table alive while the text is processed without the lock, even if
    // another thread replaces it.
    table = table_;
  }
  return table->apply(text);
}

void emit_settings_changed(const AppHandle& app, const store::Settings& settings,
                           const ChordSession& chord) {
  if (app) (void)app->emit("settings-changed", settings_payload(settings, chord).dump());
}

std::vector<Command> settings_commands(SettingsContext context) {
  auto ctx = std::make_shared<SettingsContext>(std::move(context));
  auto own_words = std::make_shared<OwnWordsCache>();
  return {
      // The tray and the hook belong to the main thread; the write is one small file.
      {"set_settings",
       CommandThread::main,
       {},
       [ctx](const CommandCall& call) -> CommandAnswer {
         const store::Settings before = ctx->store.settings();
         store::Settings after = before;
         std::optional<bool> autostart;
         if (Status valid = apply_change(call.raw_args, after, autostart, *ctx); !valid)
           return fail(valid.error());
         // Done before the store is touched, so a switch that is missing or fails leaves the
         // stored settings as they were.
         if (autostart) {
           const TraySwitch* login = ctx->autostart ? ctx->autostart() : nullptr;
           if (!login || !login->set) return fail("Запуск при входе в систему недоступен");
           if (Status set = login->set(*autostart); !set) return fail(set.error());
         }
         // A call that changes no stored value skips the write; one with only autostart comes here
         // with after equal to before.
         Status kept = after == before ? Status{} : ctx->store.set_settings(after);
         // Read again, so that pages are told what is kept even if the write failed; the failure
         // is returned only after that.
         const store::Settings now = ctx->store.settings();
         const ChordSession chord = ctx->chord != nullptr ? *ctx->chord : ChordSession{};
         emit_settings_changed(*ctx->app, now, chord);
         // Compared with the kept value, so a failed write that left the switch as it was sends no
         // history-changed.
         if (now.keep_history != before.keep_history && *ctx->app)
           (void)(*ctx->app)->emit("history-changed", "null");
         if (ctx->changed) ctx->changed();
         if (!kept) return fail(kept.error());
         return settings_payload(now, chord);
       }},
      {"settings_choices",
       CommandThread::main,
       {},
       [ctx](const CommandCall&) -> CommandAnswer { return choices(*ctx); }},
      {"apply_own_words",
       CommandThread::pool,
       {"text"},
       [ctx, own_words](const CommandCall& call) -> CommandAnswer {
         return Json(own_words->apply(ctx->store.settings().own_words, call.args[0]));
       }},
      {"show_settings",
       CommandThread::pool,
       {},
       [ctx](const CommandCall&) -> CommandAnswer {
         // Without an app there is no window to act on, and that counts as done.
         if (!*ctx->app) return Json(nullptr);
         return null_or_failure((*ctx->app)->show_window("settings"));
       }},
      {"hide_settings",
       CommandThread::pool,
       {},
       [ctx](const CommandCall&) -> CommandAnswer {
         if (!*ctx->app) return Json(nullptr);
         return null_or_failure((*ctx->app)->hide_window("settings"));
       }},
  };
}

}  // namespace dorvex
