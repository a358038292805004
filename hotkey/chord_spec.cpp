/*
 * Converts chords between text and ChordSpec and decides which of them are refused. Parsing splits
 * the text at "+", tries each name as a modifier and then as a key, and passes the finished spec
 * through the same refusal rules that a captured chord meets. Writing goes through one joining
 * routine for both the stored and the displayed form. The name tables and the arithmetic on key
 * values depend on the order of the enums in the header.
 */
#include "hotkey/chord_spec.h"

#include <algorithm>
#include <vector>

namespace dorvex {
namespace {

struct Named {
  std::string_view name;  // the text form
  ChordKey key;
};

// Keys other than letters, digits and F-keys, by their text form; aliases after the main name.
constexpr Named kNamedKeys[] = {
    {"Space", ChordKey::space},
    {"Enter", ChordKey::enter},
    {"Return", ChordKey::enter},
    {"Tab", ChordKey::tab},
    {"Esc", ChordKey::escape},
    {"Escape", ChordKey::escape},
    {"Backspace", ChordKey::backspace},
    {"Delete", ChordKey::del},
    {"Del", ChordKey::del},
    {"Insert", ChordKey::insert},
    {"Home", ChordKey::home},
    {"End", ChordKey::end},
    {"PageUp", ChordKey::page_up},
    {"PageDown", ChordKey::page_down},
    {"Left", ChordKey::left},
    {"Right", ChordKey::right},
    {"Up", ChordKey::up},
    {"Down", ChordKey::down},
    {"Pause", ChordKey::pause},
    {"PrintScreen", ChordKey::print_screen},
    {"ScrollLock", ChordKey::scroll_lock},
    {"Menu", ChordKey::menu},
};

// Indexed by Modifier, so the order must match that enum; it also sets the order in which
// modifiers are written.
constexpr std::string_view kModifierNames[kModifierCount] = {"Ctrl", "Alt", "Shift", "Win"};

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Strips spaces and tabs only. The result points into the caller's text and lives no longer than
// it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int index_of(ChordKey key, ChordKey first) {
  return static_cast<int>(key) - static_cast<int>(first);
}

// Relies on F-keys, letters and digits each being consecutive in ChordKey; the caller keeps n
// within its range.
constexpr ChordKey offset(ChordKey first, int n) {
  return static_cast<ChordKey>(static_cast<int>(first) + n);
}

// Named keys come first, then single letters and digits, then F-keys. A lone "F" has size 1 and so
// is the letter, not an unfinished F-key.
std::optional<ChordKey> key_of_name(std::string_view name) {
  for (const Named& n : kNamedKeys)
    if (same_text(n.name, name)) return n.key;
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return offset(ChordKey::a, c - 'a');
    if (c >= 'A' && c <= 'Z') return offset(ChordKey::a, c - 'A');
    if (c >= '0' && c <= '9') return offset(ChordKey::digit0, c - '0');
  }
  if (name.size() >= 2 && name.size() <= 3 && (name[0] == 'F' || name[0] == 'f')) {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // "F12" gives n = 12 and so f1 + 11. The leading-zero test rejects "F05", and the range
    // rejects "F25".
    if (name[1] != '0' && n >= 1 && n <= 24) return offset(ChordKey::f1, n - 1);
  }
  return std::nullopt;
}

std::string key_name(ChordKey key) {
  if (key >= ChordKey::a && key <= ChordKey::z)
    return std::string(1, static_cast<char>('A' + index_of(key, ChordKey::a)));
  if (key >= ChordKey::digit0 && key <= ChordKey::digit9)
    return std::string(1, static_cast<char>('0' + index_of(key, ChordKey::digit0)));
  if (key >= ChordKey::f1 && key <= ChordKey::f24)
    return "F" + std::to_string(index_of(key, ChordKey::f1) + 1);
  // The first match wins, so a chord read as "Return" is written back as "Enter". Keys missing
  // from the table, such as the modifier keys, give an empty name.
  for (const Named& n : kNamedKeys)
    if (n.key == key) return std::string(n.name);
  return {};
}

// Keys that type or edit text: without Ctrl, Alt or Win the chord would take them from every
// application.
bool types_text(ChordKey key) {
  // These ranges follow the enum order: space to del, home to down, then letters and digits.
  // Insert, Pause, PrintScreen, ScrollLock, Menu and the F-keys fall outside, so F9 may stand
  // alone. A key added inside a range joins the rule.
  return (key >= ChordKey::space && key <= ChordKey::del) ||
         (key >= ChordKey::home && key <= ChordKey::down) ||
         (key >= ChordKey::a && key <= ChordKey::digit9);
}

// The modifiers are the ones that must be present; extra ones in the user's chord do not prevent a
// match.
struct SystemChord {
  std::array<bool, kModifierCount> modifiers;  // by Modifier
  ChordKey key;
};

// Chords the system acts on before any application could: never taken by the client.
constexpr SystemChord kSystemChords[] = {
    {{true, true, false, false}, ChordKey::del},
    {{false, true, false, false}, ChordKey::tab},
    {{false, true, false, false}, offset(ChordKey::f1, 3)},
    {{false, false, false, true}, offset(ChordKey::a, 'l' - 'a')},
};

// Left Alt with F9 becomes "LeftAlt+F9" for storage and "Left Alt + F9" for display. The stored
// form has to stay readable by parse_chord, which expects the side prefix without a space.
std::string joined(const ChordSpec& spec, bool display) {
  std::string out;
  const auto add = [&](std::string part) {
    if (!out.empty()) out += display ? " + " : "+";
    out += part;
  };
  for (std::size_t m = 0; m < kModifierCount; ++m) {
    const Side side = spec.modifiers[m];
    if (side == Side::none) continue;
    std::string name(kModifierNames[m]);
    if (side == Side::left) name = (display ? "Left " : "Left") + name;
    if (side == Side::right) name = (display ? "Right " : "Right") + name;
    add(std::move(name));
  }
  // ChordKey::other means there is no key besides the modifiers, so nothing is added and no
  // trailing plus appears.
  if (spec.key != ChordKey::other) add(key_name(spec.key));
  return out;
}

std::string quoted(std::string_view text) { return "«" + std::string(text) + "»"; }

}  // namespace

std::optional<Modifier> modifier_of(ChordKey key) noexcept {
  switch (key) {
    case ChordKey::left_ctrl:
    case ChordKey::right_ctrl: return Modifier::ctrl;
    case ChordKey::left_alt:
    case ChordKey::right_alt: return Modifier::alt;
    case ChordKey::left_shift:
    case ChordKey::right_shift: return Modifier::shift;
    case ChordKey::left_win:
    case ChordKey::right_win: return Modifier::win;
    default: return std::nullopt;
  }
}

// The inverse of modifier_of: for both sides, modifier_of gives the same modifier back.
ChordKey modifier_key(Modifier modifier, bool right) noexcept {
  switch (modifier) {
    case Modifier::ctrl: return right ? ChordKey::right_ctrl : ChordKey::left_ctrl;
    case Modifier::alt: return right ? ChordKey::right_alt : ChordKey::left_alt;
    case Modifier::shift: return right ? ChordKey::right_shift : ChordKey::left_shift;
    case Modifier::win: return right ? ChordKey::right_win : ChordKey::left_win;
  }
  return ChordKey::other;
}

bool ChordSpec::names(ChordKey k) const noexcept {
  // Needed before the comparison below: a chord of modifiers alone stores other as its key and
  // would otherwise claim every unnamed key.
  if (k == ChordKey::other) return false;
  if (k == key) return true;
  const auto m = modifier_of(k);
  if (!m) return false;
  const Side s = side(*m);
  const bool right = k == modifier_key(*m, true);
  // With LeftCtrl in the chord, left_ctrl matches and right_ctrl does not; with plain Ctrl both
  // match. A modifier the chord lacks has Side::none and fails all three tests.
  return s == Side::either || (s == Side::left && !right) || (s == Side::right && right);
}

ChordSpec ChordSpec::ctrl_win() noexcept {
  ChordSpec spec;
  spec.modifiers[static_cast<std::size_t>(Modifier::ctrl)] = Side::either;
  spec.modifiers[static_cast<std::size_t>(Modifier::win)] = Side::either;
  return spec;
}

std::string chord_text(const ChordSpec& spec) { return joined(spec, false); }

std::string chord_display_text(const ChordSpec& spec) { return joined(spec, true); }

// The checks run from general to specific and the first reason found is returned. The empty chord
// has to come before the Shift message, since it also has no strong modifier and no key.
std::optional<std::string> chord_spec_refusal(const ChordSpec& spec) {
  int modifiers = 0;
  for (Side s : spec.modifiers) modifiers += s != Side::none ? 1 : 0;
  // Shift does not count as strong, because Shift with a letter still types text.
  const bool strong =
      spec.has(Modifier::ctrl) || spec.has(Modifier::alt) || spec.has(Modifier::win);
  if (modifiers == 0 && spec.key == ChordKey::other) return "Сочетание не задано";
  if (modifiers > 3) return "Не больше трёх клавиш из Ctrl, Alt, Shift и Win";
  if (!strong && spec.key == ChordKey::other)
    return "Один Shift не подходит: он нужен для набора текста. Добавьте Ctrl, Alt или Win";
  if (!strong && types_text(spec.key))
    return "Без Ctrl, Alt или Win клавиша " + quoted(key_name(spec.key)) +
           " печатает текст. Добавьте к ней Ctrl, Alt или Win";
  for (const SystemChord& system : kSystemChords) {
    if (spec.key != system.key) continue;
    bool all = true;
    // Only missing modifiers spoil the match, so Ctrl+Alt+Shift+Delete is refused along with
    // Ctrl+Alt+Delete, and a one-sided modifier counts as present.
    for (std::size_t m = 0; m < kModifierCount; ++m)
      if (system.modifiers[m] && spec.modifiers[m] == Side::none) all = false;
    if (all) {
      // The message names the system's own chord, without the user's extra modifiers or sides.
      ChordSpec named;
      for (std::size_t m = 0; m < kModifierCount; ++m)
        if (system.modifiers[m]) named.modifiers[m] = Side::either;
      named.key = system.key;
      return "Сочетание " + quoted(chord_display_text(named)) + " занято системой";
    }
  }
  return std::nullopt;
}

Result<ChordSpec> parse_chord(std::string_view text) {
  ChordSpec spec;
  if (trim(text).empty()) return fail("Сочетание не задано");
  std::size_t start = 0;
  // The bound is inclusive so that a trailing plus is noticed: in "Ctrl+" the second pass starts
  // at 5, equal to the size, and finds an empty name. After the last name start becomes size + 1
  // and the loop ends.
  while (start <= text.size()) {
    const std::size_t plus = std::min(text.find('+', start), text.size());
    const std::string_view name = trim(text.substr(start, plus - start));
    start = plus + 1;
    if (name.empty()) return fail("Пропущено название клавиши в " + quoted(trim(text)));

    std::optional<Modifier> modifier;
    Side side = Side::either;
    for (std::size_t m = 0; m < kModifierCount && !modifier; ++m) {
      const std::string_view base = kModifierNames[m];
      // The exact length is compared before the prefix is cut off, so the bare arrow names "Left"
      // and "Right" match no modifier here and reach key_of_name.
      if (same_text(name, base)) {
        modifier = static_cast<Modifier>(m);
      } else if (name.size() == base.size() + 4 && same_text(name.substr(0, 4), "Left") &&
                 same_text(name.substr(4), base)) {
        side = Side::left;
        modifier = static_cast<Modifier>(m);
      } else if (name.size() == base.size() + 5 && same_text(name.substr(0, 5), "Right") &&
                 same_text(name.substr(5), base)) {
        side = Side::right;
        modifier = static_cast<Modifier>(m);
      }
    }
    if (modifier) {
      Side& slot = spec.modifiers[static_cast<std::size_t>(*modifier)];
      // There is one slot per modifier, so "LeftCtrl+RightCtrl" is refused just like "Ctrl+Ctrl".
      if (slot != Side::none)
        return fail("Клавиша " + quoted(kModifierNames[static_cast<std::size_t>(*modifier)]) +
                    " названа дважды");
      slot = side;
      continue;
    }
    const std::optional<ChordKey> key = key_of_name(name);
    if (!key) return fail("Неизвестная клавиша " + quoted(name));
    // key_of_name never yields other, so any different value here means a key was already read.
    if (spec.key != ChordKey::other)
      return fail("Кроме Ctrl, Alt, Shift и Win в сочетании может быть только одна клавиша");
    spec.key = *key;
  }
  if (auto refused = chord_spec_refusal(spec)) return fail(*refused);
  return spec;
}

std::optional<std::string> chord_refusal(std::string_view spec) {
  auto parsed = parse_chord(spec);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

}  // namespace dorvex
