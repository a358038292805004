#include "inject/platform/linux/x11_paste.h"

#include <utility>

#include "inject/paste_chord.h"
#include "inject/paste_sequence.h"
#include "inject/platform/linux/glib_timing.h"
#include "inject/platform/linux/x11_clipboard.h"
#include "inject/platform/linux/x11_focus.h"
#include "inject/platform/linux/xtest_key_sender.h"

namespace dorvex::inject {
namespace {

class X11Paste final : public Paste {
 public:
  explicit X11Paste(std::unique_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}

  void inject_text(const std::string& text, std::function<void(Status)> done) override {
    PasteChord chord = PasteChord::ctrl_v;
    if (connection_) {
      const WindowClass focused = focused_window_class(*connection_);
      chord = paste_chord_for(focused.instance, focused.window_class);
    }
    sequence_.run(text, chord, std::move(done));
  }

  void keep_clipboard_at_exit() override {
    sequence_.finish_pending_restore();
    // Where a clipboard manager holds a copy of our text, the restore waits for its answer, which
    // the main loop would have brought; the primary's restore follows the clipboard's.
    clipboard_.complete_read(PasteSequence::kReadLimit);
    primary_.complete_read(PasteSequence::kReadLimit);
    // An X selection dies with its owner; the manager keeps a copy of the user's text.
    clipboard_.hand_over_to_manager(X11Clipboard::kManagerWait);
  }

  std::optional<std::string> landing_blocker() override {
    if (connection_ && focus_on_no_application(*connection_)) return std::string(kNoTargetText);
    return std::nullopt;
  }

  Status copy_text(const std::string& text) override { return sequence_.copy(text); }

  void link_hotkey(PasteHotkeyLink link) override {
    keys_.set_own_key_notice(link.expect_own_key, link.withdraw_own_key);
    held_.chord_keys_held_now = std::move(link.chord_keys_held);
  }

 private:
  // First: everything below uses it, and goes before it.
  std::unique_ptr<X11Connection> connection_;
  X11Clipboard clipboard_{connection_.get()};
  X11Clipboard primary_{connection_.get(), "PRIMARY"};
  XTestKeySender keys_{connection_.get()};
  GlibTiming timing_;
  LinkedHeldKeys held_;
  PasteSequence sequence_{clipboard_, keys_, timing_, &primary_, &held_};
};

}  // namespace

std::unique_ptr<Paste> create_x11_paste(const std::string& display_name) {
  return std::make_unique<X11Paste>(
      X11Connection::open(display_name.empty() ? nullptr : display_name.c_str()));
}

}  // namespace dorvex::inject
