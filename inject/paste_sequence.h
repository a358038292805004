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

#include "host/result.h"

namespace dorvex::inject {

using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kClipboardHeldText =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kClipboardPlaceText =
    "Unknown error while interacting with the clipboard: "
    "Could not place the specified text to the clipboard";
inline constexpr std::string_view kInputBlockedText =
    "simulating input failed: ("
    "not all input events were sent. they may have been blocked by UIPI"
    ")";
inline constexpr std::string_view kInvalidInputText =
    "you tried to simulate invalid input: ("
    "key state could not be converted to u32"
    ")";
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
  // Whether the clipboard still holds what the last successful place_text() put there, that is,
  // nobody has changed it since. Needs no open().
  virtual bool holds_placed_text() = 0;
  // Whether an application has fetched the text of the last placement. A platform that cannot
  // tell answers true. Needs no open().
  virtual bool placed_text_read() = 0;
};

// A key the synthesiser sends: the Ctrl key, or a key of the layout by its scan code.
struct Key {
  enum class Kind { control, scan_code };
  Kind kind = Kind::control;
  std::uint32_t scan_code = 0;
  std::uint32_t layout_key =
      0;  // what KeySender::key_for() gave for it, for backends that need both

  static Key control() { return {}; }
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

// Sends keys and remembers which ones it holds down; whatever is still held when it goes is
// released, so a failed chord never leaves Ctrl pressed.
class InputSynthesiser {
 public:
  static constexpr std::uintptr_t kMarker = 100;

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

// One process-wide paste sequence. run() is the body of the host command `inject_text`.
class PasteSequence {
 public:
  static constexpr Millis kSettle{50};
  static constexpr Millis kRestoreDelay{300};
  // A target that has not fetched the text yet is waited for this long after the chord, at most.
  static constexpr Millis kReaderGrace{2000};
  static constexpr Millis kReaderPoll{20};
  static constexpr int kOpenAttempts = 6;
  static constexpr Millis kOpenRetryPause{5};
  // A clipboard owner that has not answered by then counts as holding no text.
  static constexpr Millis kReadLimit{1000};

  PasteSequence(Clipboard& clipboard, KeySender& keys, Timing& timing)
      : clipboard_(clipboard), keys_(keys), timing_(timing) {}
  PasteSequence(const PasteSequence&) = delete;
  PasteSequence& operator=(const PasteSequence&) = delete;
  ~PasteSequence();

  using Done = std::function<void(Status)>;

  // Pastes `text` into the focused application. `done` gets the outcome once the chord is sent,
  // about 50 ms after the clipboard's earlier text arrived (at once from a clipboard that answers
  // at once, else later from the main loop); the restore of that text is then scheduled. Calls
  // made while one is under way run after it, in order.
  void run(const std::string& text, Done done);

  bool restore_pending() const { return pending_.has_value(); }

 private:
  struct Call {
    std::string text;
    Done done;
  };
  struct PendingRestore {
    std::string saved;
    std::chrono::steady_clock::time_point chord_sent;
    Timing::TaskId task = 0;
  };

  bool open_clipboard();
  void start_next();
  void saved_text_arrived(std::string saved);
  Status paste(const std::string& text, std::string saved);
  Status send_paste_chord();
  void restore_due();

  Clipboard& clipboard_;
  KeySender& keys_;
  Timing& timing_;
  std::optional<PendingRestore> pending_;
  std::deque<Call> calls_;
  bool busy_ = false;     // the front call is under way
  bool reading_ = false;  // and waits for the clipboard's earlier text
  std::uint64_t reads_ = 0;
  Timing::TaskId read_limit_ = 0;  // 0: none scheduled
};

}  // namespace dorvex::inject
