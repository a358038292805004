#pragma once
// The system clipboard as the paste uses it, and the texts of its failures.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
  // For the end of the process, whose main loop no longer runs: lets a read under way get its
  // owner's answer, waiting at most `limit`. Where reads answer at once, nothing to do.
  virtual void complete_read(Millis /*limit*/) {}
};

}  // namespace dorvex::inject
