#include "hotkey/hotkey_gate.h"

#include <utility>

#include "common/emit_only_host.h"

namespace dorvex {

std::optional<TriggerAction> parse_trigger_action(std::string_view word) {
  if (word == "press") return TriggerAction::press;
  if (word == "release") return TriggerAction::release;
  if (word == "toggle") return TriggerAction::toggle;
  return std::nullopt;
}

// The state lives with the source handle, which a hook may hold longer than the gate.
struct HotkeyGate::Gate final : EmitOnlyHost {
  AppHandle target;
  std::atomic<bool> engaged{false};

  Status emit(std::string_view event, std::string_view payload_json) override {
    if (!target) return {};
    if (event == kHotkeyPressed || event == kHotkeyReleased) {
      const bool press = event == kHotkeyPressed;
      // Only the state change goes through; a repeated report of the same state is dropped.
      bool expected = !press;
      if (!engaged.compare_exchange_strong(expected, press)) return {};
    }
    return target->emit(event, payload_json);
  }
};

HotkeyGate::HotkeyGate(AppHandle target) : gate_(std::make_shared<Gate>()) {
  gate_->target = std::move(target);
}

void HotkeyGate::set_target(AppHandle target) { gate_->target = std::move(target); }

AppHandle HotkeyGate::source() const { return AppHandle(gate_); }

bool HotkeyGate::engaged() const { return gate_->engaged; }

HotkeyEvent HotkeyGate::trigger(TriggerAction action) {
  bool press = action == TriggerAction::press;
  if (action == TriggerAction::toggle) press = !gate_->engaged;
  if (press == gate_->engaged) return HotkeyEvent::none;
  (void)gate_->emit(press ? kHotkeyPressed : kHotkeyReleased, "null");
  return press ? HotkeyEvent::pressed : HotkeyEvent::released;
}

}  // namespace dorvex
