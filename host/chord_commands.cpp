/*
 * Reads the settings' hotkey and mode, builds the JSON the settings window gets, and makes the
 * rows that start or cancel a capture or open the desktop's dialog. A capture has two halves:
 * capture_chord closes the gate, starts the hook and answers null, and the hook's callback later
 * reopens the gate and emits the result. The rows share one context and ask it for the hook on
 * each call, so the table can exist before the hook does.
 */
#include "host/chord_commands.h"

#include <utility>

namespace dorvex {

ChordChoice chord_choice(std::string_view hotkey, std::string_view mode,
                         const std::function<void(const std::string&)>& log) {
  ChordChoice choice;
  // The two values are parsed independently: an unusable hotkey with the mode "toggle" gives
  // Ctrl+Win and toggle.
  if (auto spec = parse_chord(hotkey)) {
    choice.spec = spec.value();
  } else if (log) {
    log("Settings: the hotkey \"" + std::string(hotkey) + "\" cannot be used (" + spec.error() +
        "); Ctrl+Win is used");
  }
  if (auto parsed = parse_hotkey_mode(mode)) {
    choice.mode = *parsed;
  } else if (log) {
    log("Settings: the hotkey mode \"" + std::string(mode) +
        "\" is not hold or toggle; hold is used");
  }
  return choice;
}

Json chord_payload(std::string_view hotkey, const ChordSession& session) {
  std::string text;
  // Only the spec is used here, so "hold" just fills the mode, and the null log keeps an unusable
  // hotkey silent while the default's text is shown.
  if (!session.desktop) text = chord_display_text(chord_choice(hotkey, "hold", nullptr).spec);
  return Json{{"hotkey_text", text},
              {"hotkey_owner", session.desktop ? "desktop" : "client"},
              {"hotkey_hint", session.desktop ? session.hint : std::string()},
              {"can_configure_shortcuts", session.desktop && session.can_configure}};
}

Json captured_payload(const CapturedChord& chord) {
  if (chord.cancelled) return Json{{"cancelled", true}, {"text", ""}};
  if (!chord.refused.empty()) return Json{{"refused", chord.refused}, {"text", chord.text}};
  return Json{{"hotkey", chord.hotkey}, {"text", chord.text}};
}

std::vector<Command> chord_commands(ChordContext context) {
  auto ctx = std::make_shared<ChordContext>(std::move(context));
  const auto stop = [](const ChordContext& c) {
    if (c.gate) c.gate->set_capturing(false);
  };
  return {
      {"capture_chord",
       CommandThread::main,
       {},
       [ctx, stop](const CommandCall&) -> CommandAnswer {
         KeyboardHook* hook = ctx->hook ? ctx->hook() : nullptr;
         if (ctx->session != nullptr && ctx->session->desktop)
           return fail("Сочетание на этом рабочем столе задаётся в его настройках");
         if (hook == nullptr) return fail("Клавиатура недоступна: сочетание не изменить");
         // Closed before the hook starts, so that no key of the new chord can slip through as a
         // dictation; the callback and the failed start below both reopen it.
         if (ctx->gate) ctx->gate->set_capturing(true);
         const bool started = hook->start_capture([ctx, stop](const CapturedChord& chord) {
           stop(*ctx);
           if (*ctx->app) (void)(*ctx->app)->emit("chord-captured", captured_payload(chord).dump());
         });
         if (!started) {
           stop(*ctx);
           return fail("Клавиатура недоступна: сочетание не изменить");
         }
         return Json(nullptr);
       }},
      {"cancel_chord_capture",
       CommandThread::main,
       {},
       [ctx, stop](const CommandCall&) -> CommandAnswer {
         if (KeyboardHook* hook = ctx->hook ? ctx->hook() : nullptr) hook->cancel_capture();
         // Runs even without a hook, so a cancel always leaves the gate open.
         stop(*ctx);
         return Json(nullptr);
       }},
      {"configure_shortcuts",
       CommandThread::main,
       {},
       [ctx](const CommandCall&) -> CommandAnswer {
         KeyboardHook* hook = ctx->hook ? ctx->hook() : nullptr;
         if (hook != nullptr && hook->configure_shortcuts()) return Json(nullptr);
         const std::string hint = ctx->session != nullptr ? ctx->session->hint : std::string();
         return fail(hint.empty() ? "Сочетание меняется здесь, в окне настроек" : hint);
       }},
  };
}

}  // namespace dorvex
