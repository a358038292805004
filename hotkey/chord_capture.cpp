/*
 * Turns key events into one captured chord. Each event updates the table of held keys, from which
 * the current modifiers are rebuilt; a press of another key completes the chord at once, while a
 * modifier's release completes the fullest set seen. No result clears this state, so a new capture
 * needs a fresh object.
 */
#include "hotkey/chord_capture.h"

namespace dorvex {
namespace {

CapturedChord captured(const ChordSpec& spec) {
  CapturedChord out;
  out.text = chord_display_text(spec);
  if (auto refused = chord_spec_refusal(spec))
    out.refused = *refused;
  else
    out.hotkey = chord_text(spec);
  return out;
}

}  // namespace

std::optional<CapturedChord> ChordCapture::on_key(ChordInput input) {
  if (input.own) return std::nullopt;
  const auto index = static_cast<std::size_t>(input.key);
  // Must be read before the next line overwrites the slot: a second down without an up is a
  // repeat.
  const bool repeat = input.down && held_[index];
  held_[index] = input.down;
  const std::optional<Modifier> modifier = modifier_of(input.key);

  ChordSpec now;  // the modifiers down now, either side
  for (std::size_t m = 0; m < kModifierCount; ++m) {
    const auto mod = static_cast<Modifier>(m);
    if (held_[static_cast<std::size_t>(modifier_key(mod, false))] ||
        held_[static_cast<std::size_t>(modifier_key(mod, true))])
      now.modifiers[m] = Side::either;
  }
  if (modifier) {
    if (input.down) {
      // Ctrl down, Alt down, Ctrl up reports Ctrl+Alt, although only Alt is still held by then.
      for (std::size_t m = 0; m < kModifierCount; ++m)
        if (now.modifiers[m] != Side::none) fullest_.modifiers[m] = Side::either;
      return std::nullopt;
    }
    if (fullest_ == ChordSpec{}) return std::nullopt;  // a release whose press came before
    return captured(fullest_);
  }
  if (!input.down || repeat) return std::nullopt;
  if (input.key == ChordKey::escape && now == ChordSpec{}) return CapturedChord{true, {}, {}, {}};
  if (input.key == ChordKey::other) {
    CapturedChord out;
    out.text = chord_display_text(now);
    out.refused = "Эту клавишу нельзя взять в сочетание";
    return out;
  }
  now.key = input.key;
  return captured(now);
}

}  // namespace dorvex
