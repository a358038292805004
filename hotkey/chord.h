#pragma once
// The push-to-talk chord's rules as one value: a neutral key event in, a verdict and at most one
// host event out. Backends map their key codes to ChordKey, say which events the client itself
// synthesised, carry out the verdict and emit the event.
#include <bitset>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/app_handle.h"
#include "hotkey/chord_spec.h"

namespace dorvex {

struct ChordInput {
  ChordKey key = ChordKey::other;
  bool down = false;  // an auto-repeat comes as another down
  bool own = false;   // synthesised by this client: never the user's
};

enum class KeyVerdict : std::uint8_t { pass, consume };
// `cancelled`: the chord turned out to be the start of the user's own shortcut (a modifier-only
// chord extended by another key): the dictation it started is dropped, nothing is pasted.
enum class HotkeyEvent : std::uint8_t { none, pressed, released, cancelled };

struct ChordOutcome {
  KeyVerdict verdict = KeyVerdict::pass;
  HotkeyEvent event = HotkeyEvent::none;
  // The backend sends a key that means nothing right after this event: the user's Win or Alt
  // key is down with nothing after it that the system saw, and the system would take its release
  // for a tap (the Start menu, a menu bar). Windows only; elsewhere nothing acts on such a tap.
  bool mask = false;
  friend bool operator==(const ChordOutcome&, const ChordOutcome&) = default;
};

inline constexpr std::string_view kHotkeyPressed = "hotkey-pressed";
inline constexpr std::string_view kHotkeyReleased = "hotkey-released";
inline constexpr std::string_view kHotkeyCancelled = "hotkey-cancelled";

class Chord {
 public:
  explicit Chord(ChordSpec spec = ChordSpec::ctrl_win()) noexcept { set_spec(spec); }

  // Another chord from now on; an engaged one ends first (the released event, else none). Keys
  // held keep their state, so a consumed press still gets its release consumed.
  HotkeyEvent set_spec(ChordSpec spec) noexcept;
  const ChordSpec& spec() const noexcept { return spec_; }

  // Updates the chord for one key event. Each modifier the chord names either side of is one
  // flag, which the last event of either key decides; a named side is that key alone. Becoming
  // engaged gives `pressed`, ceasing to be gives `released`.
  //
  // A chord with a trigger key never leaves the system half a stroke of it: its press is consumed
  // while the chord's other modifiers are down, its repeats and release exactly when the press
  // was. The trigger is the chord's non-modifier key, or Win in Ctrl+Win. Other keys pass and
  // change nothing.
  //
  // Any other chord is modifiers alone, all of which pass: the chord engages once all are down,
  // and another key pressed while it is engaged makes it the user's own shortcut (`cancelled`);
  // it engages again only after it has been broken. The client's own keys pass and change
  // nothing.
  ChordOutcome on_key(ChordInput input) noexcept;

  bool engaged() const noexcept { return engaged_; }
  // The key whose press is kept from the system (the chord's key, or a Win key in Ctrl+Win).
  bool is_trigger(ChordKey key) const noexcept;
  // The modifiers that must be down for that press to count, by Modifier.
  std::array<bool, kModifierCount> holders() const noexcept;
  // Whether the user holds any key of the chord, as far as the events have told.
  bool keys_held() const noexcept;

 private:
  enum class Trigger : std::uint8_t { none, key, win };
  using Keys = std::bitset<kChordKeyCount>;
  static std::size_t at(ChordKey key) noexcept { return static_cast<std::size_t>(key); }

  // A modifier the chord needs down: the flag of its pair, or one side's key.
  struct Need {
    std::uint8_t index = 0;  // by Modifier, or by ChordKey
    bool by_class = true;
  };
  Need need_of(Modifier m) const noexcept;
  bool down(Need need) const noexcept;
  bool holders_down() const noexcept;
  bool complete() const noexcept;

  ChordSpec spec_;
  Trigger trigger_ = Trigger::none;
  std::array<bool, kModifierCount> class_down_{};  // by Modifier: the last event of either key
  Keys named_;                                     // the chord's own keys
  // The chord's own keys and the Win and Alt keys: those whose events the rules look at.
  std::array<bool, kChordKeyCount> relevant_{};
  std::array<bool, kChordKeyCount> trigger_key_{};
  std::array<Need, kModifierCount>
      holders_{};  // the modifiers that must be down, but Win in Ctrl+Win
  std::uint8_t holder_count_ = 0;
  Need win_need_;   // Ctrl+Win's Win
  Keys held_;       // down now
  Keys swallowed_;  // its press was consumed
  Keys tap_;        // Win or Alt keys whose press the system saw with nothing after it
  bool engaged_ = false;
  bool spoiled_ = false;  // extended into the user's own shortcut: waits until broken
};

// Key events the client is about to synthesise where the system marks none as synthetic (X11),
// so a backend can tell them from the user's. An event the system never reports (a release of a
// key that is not down) is forgotten after `kLifetime`.
class OwnKeyEvents {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLifetime{1000};

  void expect(std::uint32_t code, bool down, Clock::time_point now);
  // The last expected event was not sent after all.
  void withdraw_last() noexcept;
  // True (and forgotten) when `code`/`down` is an expected event; the oldest match is taken.
  bool take(std::uint32_t code, bool down, Clock::time_point now) noexcept;
  // Whether `code`/`down` is expected, without taking it.
  bool expects(std::uint32_t code, bool down) const noexcept;

 private:
  struct Expected {
    std::uint32_t code;
    bool down;
    Clock::time_point until;
  };
  std::vector<Expected> expected_;
};

// Emits the outcome's host event through `app` (null or empty: nothing). The hook runs inside a C
// callback, so a failure, thrown or returned, is dropped.
void emit_hotkey_event(const AppHandle* app, HotkeyEvent event) noexcept;

}  // namespace dorvex
