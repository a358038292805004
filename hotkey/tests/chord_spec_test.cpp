// The chord's text forms and the rules that refuse a chord, by table.
#include <gtest/gtest.h>

#include <string>

#include "hotkey/chord_spec.h"

namespace dorvex {
namespace {

TEST(ChordSpec, ReadsAndWritesUsableChords) {
  // text is what a user or a settings file may write, canonical is the form chord_text() gives
  // back, and shown is the form for display. Case, spaces, order and aliases vanish in the
  // canonical form: "win + ctrl" becomes "Ctrl+Win" and "Ctrl+Escape" becomes "Ctrl+Esc". A named
  // side survives, as in "LeftCtrl+RightWin".
  const struct {
    const char* text;
    const char* canonical;
    const char* shown;
  } rows[] = {
      {"Ctrl+Win", "Ctrl+Win", "Ctrl + Win"},
      {"win + ctrl", "Ctrl+Win", "Ctrl + Win"},
      {"Ctrl+Alt+T", "Ctrl+Alt+T", "Ctrl + Alt + T"},
      {"RightAlt", "RightAlt", "Right Alt"},
      {"LeftCtrl+rightwin", "LeftCtrl+RightWin", "Left Ctrl + Right Win"},
      {"Alt", "Alt", "Alt"},
      {"Win", "Win", "Win"},
      {"Shift+F9", "Shift+F9", "Shift + F9"},
      {"Ctrl+Shift+Space", "Ctrl+Shift+Space", "Ctrl + Shift + Space"},
      {"Alt+f24", "Alt+F24", "Alt + F24"},
      {"Win+0", "Win+0", "Win + 0"},
      {"Ctrl+Alt+Shift+9", "Ctrl+Alt+Shift+9", "Ctrl + Alt + Shift + 9"},
      {"Pause", "Pause", "Pause"},  // types nothing: usable alone
      {"F13", "F13", "F13"},
      {"Ctrl+Escape", "Ctrl+Esc", "Ctrl + Esc"},
      {"Alt+PageDown", "Alt+PageDown", "Alt + PageDown"},
      {"Ctrl+Alt+Insert", "Ctrl+Alt+Insert", "Ctrl + Alt + Insert"},
  };
  for (const auto& row : rows) {
    auto spec = parse_chord(row.text);
    // An assertion that ends the test, because the lines below call value(), which needs a parsed
    // chord.
    ASSERT_TRUE(spec) << row.text << ": " << spec.error();
    EXPECT_EQ(chord_text(spec.value()), row.canonical) << row.text;
    EXPECT_EQ(chord_display_text(spec.value()), row.shown) << row.text;
    // The round trip: the canonical text must parse to an equal chord, or a chord written out and
    // read back would change.
    EXPECT_EQ(parse_chord(chord_text(spec.value())).value(), spec.value()) << row.text;
    // chord_refusal() works from the raw text and must agree with parse_chord(): nullopt exactly
    // where parsing succeeds.
    EXPECT_EQ(chord_refusal(row.text), std::nullopt) << row.text;
  }
  EXPECT_EQ(parse_chord("Ctrl+Win").value(), ChordSpec::ctrl_win());
}

TEST(ChordSpec, RefusesWithAText) {
  // Malformed text and well-formed chords that may not be used come back through the same error.
  // The named key is quoted as the user typed it for unknown names ("Hyper"), but system chords
  // are shown in one form whatever side or extra Shift was given: "RightCtrl+LeftAlt+Delete" is
  // reported as "Ctrl + Alt + Delete".
  const struct {
    const char* text;
    const char* refusal;
  } rows[] = {
      {"", "Сочетание не задано"},
      {"  ", "Сочетание не задано"},
      {"Ctrl+", "Пропущено название клавиши в «Ctrl+»"},
      {"+Win", "Пропущено название клавиши в «+Win»"},
      {"Ctrl+Hyper", "Неизвестная клавиша «Hyper»"},
      {"Ctrl+F25", "Неизвестная клавиша «F25»"},
      {"Ctrl+F0", "Неизвестная клавиша «F0»"},
      {"Ctrl+F01", "Неизвестная клавиша «F01»"},
      {"Ctrl+LeftCtrl", "Клавиша «Ctrl» названа дважды"},
      {"Ctrl+A+B", "Кроме Ctrl, Alt, Shift и Win в сочетании может быть только одна клавиша"},
      {"Ctrl+Alt+Shift+Win", "Не больше трёх клавиш из Ctrl, Alt, Shift и Win"},
      {"Shift", "Один Shift не подходит: он нужен для набора текста. Добавьте Ctrl, Alt или Win"},
      {"RightShift",
       "Один Shift не подходит: он нужен для набора текста. Добавьте Ctrl, Alt или Win"},
      {"A", "Без Ctrl, Alt или Win клавиша «A» печатает текст. Добавьте к ней Ctrl, Alt или Win"},
      {"Space",
       "Без Ctrl, Alt или Win клавиша «Space» печатает текст. Добавьте к ней Ctrl, Alt или Win"},
      {"Enter",
       "Без Ctrl, Alt или Win клавиша «Enter» печатает текст. Добавьте к ней Ctrl, Alt или Win"},
      // Shift only changes what the key types.
      {"Shift+A",
       "Без Ctrl, Alt или Win клавиша «A» печатает текст. Добавьте к ней Ctrl, Alt или Win"},
      {"Ctrl+Alt+Del", "Сочетание «Ctrl + Alt + Delete» занято системой"},
      {"RightCtrl+LeftAlt+Delete", "Сочетание «Ctrl + Alt + Delete» занято системой"},
      {"Ctrl+Alt+Shift+Del", "Сочетание «Ctrl + Alt + Delete» занято системой"},
      {"Alt+Tab", "Сочетание «Alt + Tab» занято системой"},
      {"Alt+Shift+Tab", "Сочетание «Alt + Tab» занято системой"},
      {"Alt+F4", "Сочетание «Alt + F4» занято системой"},
      {"Win+L", "Сочетание «Win + L» занято системой"},
  };
  for (const auto& row : rows) {
    auto spec = parse_chord(row.text);
    // Ends the test on an accepted chord, since error() below needs a failed parse.
    ASSERT_FALSE(spec) << row.text;
    EXPECT_EQ(spec.error(), row.refusal) << row.text;
    // The same text must come from both functions, so a caller may use either one to explain a
    // refusal.
    EXPECT_EQ(chord_refusal(row.text), std::optional<std::string>(row.refusal)) << row.text;
  }
}

TEST(ChordSpec, NamesItsOwnKeys) {
  // Ctrl and Win without a side match the left and the right key alike, and a key without a name
  // belongs to no chord.
  const ChordSpec ctrl_win = ChordSpec::ctrl_win();
  EXPECT_TRUE(ctrl_win.names(ChordKey::left_ctrl));
  EXPECT_TRUE(ctrl_win.names(ChordKey::right_win));
  EXPECT_FALSE(ctrl_win.names(ChordKey::left_alt));
  EXPECT_FALSE(ctrl_win.names(ChordKey::other));
  // With a side given, only that side matches: the left Ctrl is not part of "RightCtrl+F9".
  const ChordSpec sided = parse_chord("RightCtrl+F9").value();
  EXPECT_TRUE(sided.names(ChordKey::right_ctrl));
  EXPECT_FALSE(sided.names(ChordKey::left_ctrl));
  // Only the key of the parsed chord is passed on, so the Alt in the text plays no part; F9
  // matches and F8 does not.
  EXPECT_TRUE(sided.names(parse_chord("Alt+F9").value().key));
  EXPECT_FALSE(sided.names(parse_chord("Alt+F8").value().key));
}

}  // namespace
}  // namespace dorvex
