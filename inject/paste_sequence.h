#pragma once
// The paste that hands a dictated text to the focused application: the text goes onto the
// clipboard, Ctrl+V is synthesised, and the clipboard's earlier text comes back afterwards.
// Platform-neutral; each platform supplies a clipboard, a key sender and timing.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/own_key.h"
#include "common/result.h"
#include "inject/clipboard.h"
#include "inject/hotkey_link.h"
#include "inject/key_sender.h"
#include "inject/paste.h"
#include "inject/timing.h"

namespace dorvex::inject {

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
  // PRIMARY); null where there is none. `hotkey` may be null: the chord is then sent without
  // looking at the keyboard.
  PasteSequence(Clipboard& clipboard, KeySender& keys, Timing& timing, Clipboard* primary = nullptr,
                const HotkeyLink* hotkey = nullptr)
      : clipboard_(clipboard), keys_(keys), timing_(timing), primary_(primary), hotkey_(hotkey) {}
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
  // while one is under way run after it, in order. Without `how.restore` the earlier text is
  // neither read nor put back; without `how.paste` the text is placed to stay, as copy() does,
  // and an earlier paste's restore that is still due is dropped.
  void run(const std::string& text, PasteChord chord, Done done, Delivery how = {});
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
    bool restore = true;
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
    Delivery how;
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
  Status place_to_stay(const std::string& text);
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
  const HotkeyLink* hotkey_;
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
