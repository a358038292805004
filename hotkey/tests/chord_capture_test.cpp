// Capturing the next chord the user presses, by table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotkey/chord_capture.h"

namespace dorvex {
namespace {

// own marks an event as the client's own; a row below expects such keys to leave no trace in the
// captured chord.
ChordInput down(ChordKey key, bool own = false) { return {key, true, own}; }
ChordInput up(ChordKey key) { return {key, false, false}; }

// Flattens a capture's result into one string so that a row can hold it as a literal. A missing
// result is "-", which is what each key before the last must give.
std::string describe(const std::optional<CapturedChord>& c) {
  if (!c) return "-";
  if (c->cancelled) return "cancelled";
  if (!c->refused.empty()) return "refused " + c->text + ": " + c->refused;
  return c->hotkey + " / " + c->text;
}

TEST(ChordCapture, Table) {
  // Letters are obtained by parsing a chord and keeping only its key; the Ctrl in the text is left
  // behind.
  const ChordKey t = parse_chord("Ctrl+T").value().key;
  const ChordKey a = parse_chord("Ctrl+A").value().key;
  const ChordKey esc = ChordKey::escape;
  const ChordKey ctrl = ChordKey::left_ctrl, rctrl = ChordKey::right_ctrl;
  const ChordKey alt = ChordKey::left_alt, shift = ChordKey::right_shift, win = ChordKey::left_win;
  // A chord with an ordinary key is complete on that key's press, while modifiers alone wait for a
  // release, so those rows end with an up. In the Ctrl+Win row the second Win press is a repeat
  // and must give no result.
  const struct {
    const char* name;
    std::vector<ChordInput> keys;
    const char* result;  // at the last key; nothing before it
  } rows[] = {
      {"a key with modifiers", {down(ctrl), down(alt), down(t)}, "Ctrl+Alt+T / Ctrl + Alt + T"},
      {"modifiers alone at their fullest",
       {down(ctrl), down(win), down(win), up(win)},
       "Ctrl+Win / Ctrl + Win"},
      {"either side is kept as either", {down(rctrl), up(rctrl)}, "Ctrl / Ctrl"},
      {"a release of a key held before capture", {up(ctrl), down(alt), up(alt)}, "Alt / Alt"},
      {"the client's own keys", {down(ctrl, true), down(a, true), down(alt), up(alt)}, "Alt / Alt"},
      {"Esc alone cancels", {down(esc)}, "cancelled"},
      {"Ctrl+Esc is a chord", {down(ctrl), down(esc)}, "Ctrl+Esc / Ctrl + Esc"},
      {"a typing key alone is refused",
       {down(a)},
       "refused A: Без Ctrl, Alt или Win клавиша «A» печатает текст. Добавьте к ней Ctrl, Alt или "
       "Win"},
      {"Shift alone is refused",
       {down(shift), up(shift)},
       "refused Shift: Один Shift не подходит: он нужен для набора текста. Добавьте Ctrl, Alt или "
       "Win"},
      {"a key the client has no name for",
       {down(ctrl), down(ChordKey::other)},
       "refused Ctrl: Эту клавишу нельзя взять в сочетание"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row, so no key stays held from the row before.
    ChordCapture capture;
    // Stops one short of the last key; a result that comes too early fails here with the index of
    // its key.
    for (std::size_t i = 0; i + 1 < row.keys.size(); ++i)
      EXPECT_EQ(describe(capture.on_key(row.keys[i])), "-") << "key " << i;
    // back() needs a non-empty list, so every row must have at least one key.
    EXPECT_EQ(describe(capture.on_key(row.keys.back())), row.result);
  }
}

}  // namespace
}  // namespace dorvex
