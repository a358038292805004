#pragma once
// The paste that hands a dictated text to the focused application: the text goes onto the
// clipboard, Ctrl+V is synthesised, and the clipboard's earlier text comes back afterwards.
// Platform-neutral; each platform supplies the three narrow interfaces below.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/own_key.h"
#include "common/result.h"

namespace dorvex::inject {

using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kClipboardHeldText =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kClipboardPlaceText =
    "Unknown error while interacting with the clipboard: "
    "Could not place the specified text to the clipboard";
// The input facility refused a key event; each backend says how (KeySender::refusal_text).
inline constexpr std::string_view kInputBlockedText =
    "simulating input failed: ("
    "not all input events were sent. they may have been blocked by UIPI"
    ")";
inline constexpr std::string_view kInvalidInputText =
    "you tried to simulate invalid input: ("
    "key state could not be converted to u32"
    ")";
// A copy asked for while a paste is under way or its restore is due, which would take the copy
// away again.
inline constexpr std::string_view kCopyWhilePastingText =
    "Идёт вставка текста — повторите через секунду";
inline constexpr std::string_view kKeyMappingText =
    "error when mapping keycode to keysym: ("
    "Could not translate the character to the corresponding virtual-key code and shift state "
    "for the current keyboard"
    ")";

// The system clipboard as the paste uses it. Called on the main thread only.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // One attempt to take the clipboard for this thread; false while another party holds it.
  virtual bool open() = 0;
  // Gives back a clipboard that open() took.
  virtual void close() = 0;
  // Asks for the clipboard's text as UTF-8 (clipboard open until `done` has run). `done` runs
  // once on this thread, at once or later from its main loop, with nullopt when the clipboard
  // holds no text or its text cannot be read or converted. The thread never waits on the
  // clipboard's owner meanwhile.
  virtual void read_text(std::function<void(std::optional<std::string>)> done) = 0;
  // Abandons a read whose `done` has not run; it never runs then.
  virtual void cancel_read() = 0;
  // Replaces every format on the clipboard with `text` (clipboard open). False when the text
  // could not be placed; the clipboard may then have been emptied.
  virtual bool place_text(const std::string& text) = 0;
  // As place_text(), for a text that is there only to be pasted once: where the platform can,
  // it is marked so that clipboard managers keep it out of their history.
  virtual bool place_transient_text(const std::string& text) { return place_text(text); }
  // Whether we still own what the last successful placement put there, that is, nobody has
  // taken the clipboard since. Needs no open().
  virtual bool holds_placed_text() = 0;
  // Whether an application has fetched the text of the last placement. A platform that cannot
  // tell answers true. Needs no open().
  virtual bool placed_text_read() = 0;
};

// The chord that pastes in the focused window: Ctrl+V in most applications, Ctrl+Shift+V in
// terminal emulators that keep Ctrl+V for the program inside, Shift+Insert in those that paste
// the PRIMARY selection with it.
enum class PasteChord { ctrl_v, ctrl_shift_v, shift_insert };

// A key the synthesiser sends: Ctrl, Shift or Insert, or a key of the layout by its scan code.
struct Key {
  enum class Kind { control, scan_code, shift, insert };
  Kind kind = Kind::control;
  std::uint32_t scan_code = 0;
  std::uint32_t layout_key =
      0;  // what KeySender::key_for() gave for it, for backends that need both

  static Key control() { return {}; }
  static Key shift() { return {Kind::shift}; }
  static Key insert() { return {Kind::insert}; }
  static Key scanned(std::uint32_t scan, std::uint32_t layout) {
    return {Kind::scan_code, scan, layout};
  }
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyEvent {
  Key key;
  bool down = true;
  std::uintptr_t marker = 0;  // tags the event as synthesised by this program
};

// Synthesised keyboard input, read against the current keyboard layout.
class KeySender {
 public:
  virtual ~KeySender() = default;
  // The layout's key that gives `ch`; nullopt when the layout has none.
  virtual std::optional<std::uint32_t> key_for(char32_t ch) = 0;
  // The scan code of a key that key_for() gave; nullopt when the layout maps it to none.
  virtual std::optional<std::uint32_t> scan_code(std::uint32_t layout_key) = 0;
  // Sends `events` in order as one batch; returns how many were inserted before the first one
  // the system refused.
  virtual std::size_t send(std::span<const KeyEvent> events) = 0;
  // The failure text for a refused event: what refuses input on this platform.
  virtual std::string refusal_text() const { return std::string(kInputBlockedText); }
  // Whether every event send() took has reached the system: a facility that answers later (a
  // desktop portal) may still be delivering them.
  virtual bool delivered() { return true; }
};

// Time as the paste sees it. Tasks run later on the thread that scheduled them (its main loop).
class Timing {
 public:
  using TaskId = std::uint64_t;
  virtual ~Timing() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Holds the calling thread for `duration`.
  virtual void sleep(Millis duration) = 0;
  // Runs `task` once, `delay` from now, without blocking the caller.
  virtual TaskId schedule(Millis delay, std::function<void()> task) = 0;
  // Drops a scheduled task that has not run yet.
  virtual void cancel(TaskId id) = 0;
};

// The user's keyboard as the paste needs to know it; the hotkey hook answers.
class HeldKeys {
 public:
  virtual ~HeldKeys() = default;
  // Whether the user still holds a key of the hotkey chord (Ctrl or Win): a paste sent now would
  // reach the target with it, as Ctrl+Win+V.
  virtual bool chord_keys_held() = 0;
};

// The held keys as the hotkey hook reports them through a PasteHotkeyLink-like pair of calls:
// none linked yet means none held.
class LinkedHeldKeys final : public HeldKeys {
 public:
  std::function<bool()> chord_keys_held_now;
  bool chord_keys_held() override { return chord_keys_held_now && chord_keys_held_now(); }
};

// Sends keys and remembers which ones it holds down; whatever is still held when it goes is
// released, so a failed chord never leaves Ctrl pressed.
class InputSynthesiser {
 public:
  static constexpr std::uintptr_t kMarker = kOwnKeyMarker;

  explicit InputSynthesiser(KeySender& keys) : keys_(keys) {}
  InputSynthesiser(const InputSynthesiser&) = delete;
  InputSynthesiser& operator=(const InputSynthesiser&) = delete;
  ~InputSynthesiser();

  bool press(Key key);
  bool release(Key key);
  // Down and up in one batch; the key never enters the held list.
  bool click(Key key);

 private:
  KeySender& keys_;
  std::vector<Key> held_;
};

// The paste sequence of one Paste object. run() is the body of the host command `inject_text`.
class PasteSequence {
 public:
  static constexpr Millis kSettle{50};
  static constexpr Millis kRestoreDelay{300};
  // A target that has not fetched the text yet is waited for this long after the chord, at most.
  static constexpr Millis kReaderGrace{2000};
  static constexpr Millis kReaderPoll{20};
  static constexpr int kOpenAttempts = 6;
  static constexpr Millis kOpenRetryPause{5};
  // While the user still holds a chord key, the chord waits for it, checking this often, and is
  // sent anyway this long after the text was placed.
  static constexpr Millis kKeysPoll{10};
  static constexpr Millis kKeysUpLimit{1000};
  // A clipboard owner that has not answered by then counts as holding no text.
  static constexpr Millis kReadLimit{1000};

  // `primary`: the selection that Shift+Insert pastes where it is not the clipboard (X11's
  // PRIMARY); null where there is none. `held` may be null: the chord is then sent without
  // looking at the keyboard.
  PasteSequence(Clipboard& clipboard, KeySender& keys, Timing& timing, Clipboard* primary = nullptr,
                HeldKeys* held = nullptr)
      : clipboard_(clipboard), keys_(keys), timing_(timing), primary_(primary), held_(held) {}
  PasteSequence(const PasteSequence&) = delete;
  PasteSequence& operator=(const PasteSequence&) = delete;
  ~PasteSequence();

  using Done = std::function<void(Status)>;

  // Pastes `text` into the focused application with `chord`. The clipboard's earlier text is read
  // first without holding the thread; `done` gets the outcome once the chord is sent (about 50 ms
  // after that text arrived), and the restore of that text is then scheduled. Shift+Insert puts
  // the text on the primary selection too, and restores that as well. While the user still holds
  // a chord key, `done` gets success as soon as the text is on the clipboard and the chord is
  // sent from the main loop once the keys are up (at most kKeysUpLimit later); a failure of that
  // later chord has no one to go to and is dropped, as a failed chord's restore is. Calls made
  // while one is under way run after it, in order.
  void run(const std::string& text, PasteChord chord, Done done);
  void run(const std::string& text, Done done) { run(text, PasteChord::ctrl_v, std::move(done)); }

  // Puts `text` on the clipboard to stay, as the user's own Copy would: no restore follows.
  // Fails while a paste is under way or its restore is due (kCopyWhilePastingText), or with the
  // clipboard's failure texts.
  Status copy(const std::string& text);

  bool restore_pending() const { return pending_.has_value(); }
  bool chord_waiting() const { return waiting_.has_value(); }
  // The process is about to end: a chord still waiting for the keys is dropped, calls not yet
  // started never will be, and a pending restore is done now, without waiting for its time or
  // for the target's read. Where the clipboard holds a manager's copy of our text, the restore
  // needs its owner's answer first: reading() says so, and the caller, whose main loop no longer
  // runs, lets the clipboard deliver it.
  void finish_pending_restore();
  // Whether a read of the clipboard's text is under way.
  bool reading() const { return reading_ != nullptr; }

 private:
  struct PendingRestore {
    std::string saved;
    std::string placed;
    std::optional<std::string> primary_saved;  // set when the text went to the primary too
    std::chrono::steady_clock::time_point chord_sent;
    Timing::TaskId task = 0;
  };

  // A paste whose text is placed and whose chord is still to be sent.
  struct PreparedPaste {
    std::string saved;
    std::string placed;
    std::optional<std::string> primary_saved;
    PasteChord chord = PasteChord::ctrl_v;
  };
  struct WaitingChord {
    PreparedPaste paste;
    std::chrono::steady_clock::time_point placed_at;
    Timing::TaskId task = 0;
  };

  // What a pending restore would put back, and the text of ours it would replace.
  struct Saved {
    std::string saved;
    std::string placed;
  };

  struct Call {
    std::string text;
    PasteChord chord;
    Done done;
  };
  using TextThen = std::function<void(std::optional<std::string>)>;

  bool open_clipboard(Clipboard& clipboard);
  bool open_clipboard() { return open_clipboard(clipboard_); }
  void read_saved_text(Clipboard& clipboard, TextThen then);
  void read_open_text(Clipboard& clipboard, TextThen then);
  void text_to_restore(Clipboard& clipboard, std::optional<Saved> pending,
                       std::function<void(std::string)> then);
  void start_next();
  Status place_and_paste(const Call& call, std::string saved,
                         std::optional<std::string> primary_saved);
  Status paste_and_schedule_restore(PreparedPaste paste);
  Status send_paste_chord(PasteChord chord);
  void keys_check();
  void send_waiting_chord();
  void restore_due();
  void restore(const PendingRestore& pending);
  // `then` runs once the selection is dealt with, at once or when its owner has answered.
  void restore_selection(Clipboard& clipboard, const std::string& placed, const std::string& saved,
                         std::function<void()> then);

  Clipboard& clipboard_;
  KeySender& keys_;
  Timing& timing_;
  Clipboard* primary_;
  HeldKeys* held_;
  std::optional<WaitingChord> waiting_;
  std::optional<PendingRestore> pending_;
  std::deque<Call> calls_;
  bool busy_ = false;             // the front call is under way
  bool ending_ = false;           // the process is about to end
  Clipboard* reading_ = nullptr;  // the selection a read waits on
  std::uint64_t reads_ = 0;
  Timing::TaskId read_limit_ = 0;  // 0: none scheduled
};

}  // namespace dorvex::inject
