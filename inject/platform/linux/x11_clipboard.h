#pragma once
// An X selection (CLIPBOARD unless told otherwise): read as UTF-8 text from its owner, and owned
// by us with a text that we serve from the main loop for as long as we own it.
#include "desktop/linux/xlib.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "inject/paste_sequence.h"
#include "inject/platform/linux/selection_answer.h"
#include "desktop/linux/x11_connection.h"

namespace dorvex::inject {

class X11Clipboard final : public Clipboard {
 public:
  // Larger texts are served in pieces of this size (the INCR protocol).
  static constexpr std::size_t kChunkBytes = kSelectionChunkBytes;
  // Texts served in pieces at once, per requestor and in all; a request beyond is refused, so a
  // client that asks again and again and never reads costs neither memory nor time.
  static constexpr std::size_t kTransfersPerRequestor = 4;
  static constexpr std::size_t kTransfersInAll = 16;
  // How long the clipboard manager may take to copy our text before the process goes.
  static constexpr Millis kManagerWait{2000};

  // `connection` may be null: the clipboard then cannot be opened. `selection`: CLIPBOARD, or
  // PRIMARY for what Shift+Insert pastes in the xterm family.
  explicit X11Clipboard(X11Connection* connection, const char* selection = "CLIPBOARD");
  ~X11Clipboard() override { cancel_read(); }
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  bool open() override { return connection_ != nullptr; }
  void close() override { XFlush(connection_->display()); }
  // Another owner's answer arrives through the main loop, and so does `done` then.
  void read_text(std::function<void(std::optional<std::string>)> done) override;
  void cancel_read() override;
  bool place_text(const std::string& text) override;
  // Offers the text with the hint x-kde-passwordManagerHint = secret beside it.
  bool place_transient_text(const std::string& text) override;
  bool holds_placed_text() override;
  bool placed_text_read() override;

  // The freedesktop clipboard-manager protocol: asks the owner of CLIPBOARD_MANAGER to take a
  // copy of the text we own (SAVE_TARGETS), serving its requests meanwhile. False when we own
  // nothing, no manager runs, or it did not confirm within `limit`.
  bool hand_over_to_manager(Millis limit);

  // For the end of the process, when the main loop no longer runs: waits at most `limit` for a
  // read under way and hands its answer (nullopt when none came) to its `done` at once.
  void complete_read(Millis limit) override;

 private:
  struct Transfer {  // one text being served in pieces
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    std::size_t offset;
    std::uint64_t placement;
    std::chrono::steady_clock::time_point last_step;
  };

  struct Read {  // a read of another owner's text that waits for its answer
    Time time;
    std::function<void(std::optional<std::string>)> done;
    bool incremental = false;
    Atom type = None;
    std::string bytes;
  };

  void handle(XEvent& event);
  SelectionAtoms atoms() const;
  void serve(const XSelectionRequestEvent& request);
  bool answer(const XSelectionRequestEvent& request, const SelectionAnswer& decided);
  void continue_transfer(const XPropertyEvent& event);
  void read_answered(const XSelectionEvent& event);
  void read_piece_arrived();
  void finish_read(std::optional<std::string> bytes, Atom type);
  void deliver_answer();

  X11Connection* connection_;
  Atom clipboard_, utf8_, plain_utf8_, text_target_, targets_, timestamp_, incr_, property_;
  Atom secret_hint_, manager_, save_targets_;
  std::string text_;
  Time owned_since_ = CurrentTime;
  bool owned_ = false;
  bool transient_ = false;
  bool read_ = false;
  std::uint64_t placement_ = 0;
  std::vector<Transfer> transfers_;
  std::optional<Read> reading_;
  struct Answer {  // a finished read on its way to its `done`
    std::function<void(std::optional<std::string>)> done;
    std::optional<std::string> text;
  };
  std::optional<Answer> answer_;
  unsigned read_answer_ = 0;  // the main-loop source that hands answer_ to its `done`
};

}  // namespace dorvex::inject
