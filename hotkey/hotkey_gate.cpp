#include "hotkey/hotkey_gate.h"

namespace dorvex {

std::optional<TriggerAction> parse_trigger_action(std::string_view word) {
  if (word == "press") return TriggerAction::press;
  if (word == "release") return TriggerAction::release;
  if (word == "toggle") return TriggerAction::toggle;
  return std::nullopt;
}

Status HotkeyGate::emit(std::string_view event, std::string_view payload_json) {
  if (!inner_) return {};
  if (event == kHotkeyPressed || event == kHotkeyReleased) {
    const bool press = event == kHotkeyPressed;
    // Only the state change goes through; a repeated report of the same state is dropped.
    bool expected = !press;
    if (!engaged_.compare_exchange_strong(expected, press)) return {};
  }
  return inner_->emit(event, payload_json);
}

HotkeyEvent HotkeyGate::trigger(TriggerAction action) {
  bool press = action == TriggerAction::press;
  if (action == TriggerAction::toggle) press = !engaged_;
  if (press == engaged_) return HotkeyEvent::none;
  (void)emit(press ? kHotkeyPressed : kHotkeyReleased, "null");
  return press ? HotkeyEvent::pressed : HotkeyEvent::released;
}

}  // namespace dorvex
