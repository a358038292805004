#pragma once
// Which chord the user chose: the neutral key names, the text form kept in settings.json
// ("Ctrl+Win", "LeftAlt+F9"), the form the windows show ("Ctrl + Win") and the rules that refuse a
// chord the client cannot use. Backends map their key codes to ChordKey.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvex {

// The keys a chord can name. The first five keep their values: they were the whole list once and
// tables index by them.
enum class ChordKey : std::uint8_t {
  other,
  left_ctrl,
  right_ctrl,
  left_win,
  right_win,
  left_alt,
  right_alt,
  left_shift,
  right_shift,
  space,
  enter,
  tab,
  escape,
  backspace,
  del,
  insert,
  home,
  end,
  page_up,
  page_down,
  left,
  right,
  up,
  down,
  pause,
  print_screen,
  scroll_lock,
  menu,
  f1,
  f24 = f1 + 23,
  a,
  z = a + 25,
  digit0,
  digit9 = digit0 + 9,
  count
};

inline constexpr std::size_t kChordKeyCount = static_cast<std::size_t>(ChordKey::count);

enum class Modifier : std::uint8_t { ctrl, alt, shift, win };
inline constexpr std::size_t kModifierCount = 4;

// What a chord asks of one modifier: nothing, either of its keys, or the key of one side.
enum class Side : std::uint8_t { none, either, left, right };

// The modifier a key belongs to, if it is one.
std::optional<Modifier> modifier_of(ChordKey key) noexcept;
// The key of `modifier` on the left or right side.
ChordKey modifier_key(Modifier modifier, bool right) noexcept;

struct ChordSpec {
  std::array<Side, kModifierCount> modifiers{};  // by Modifier
  ChordKey key = ChordKey::other;                // other: the modifiers alone

  Side side(Modifier m) const noexcept { return modifiers[static_cast<std::size_t>(m)]; }
  bool has(Modifier m) const noexcept { return side(m) != Side::none; }
  // Whether `key` is one of the chord's own keys (a required modifier key or the other key).
  bool names(ChordKey key) const noexcept;

  static ChordSpec ctrl_win() noexcept;
  friend bool operator==(const ChordSpec&, const ChordSpec&) = default;
};

// The text form back: canonical order Ctrl, Alt, Shift, Win, then the key ("Ctrl+Alt+T").
std::string chord_text(const ChordSpec& spec);
// What the windows show: "Ctrl + Win", "Right Alt + F9".
std::string chord_display_text(const ChordSpec& spec);

// Reads "Ctrl+Win"-style text (names case-insensitive, spaces around "+" allowed) and applies the
// rules: fails with a Russian text for the user when the text names no chord or the chord is
// refused (a key that types without Ctrl, Alt or Win, Shift alone, a chord the system owns).
Result<ChordSpec> parse_chord(std::string_view text);

// Why the settings' chord text cannot be used, in Russian; nullopt when it can.
std::optional<std::string> chord_refusal(std::string_view spec);

// Why a chord already read cannot be used; nullopt when it can.
std::optional<std::string> chord_spec_refusal(const ChordSpec& spec);

}  // namespace dorvex
