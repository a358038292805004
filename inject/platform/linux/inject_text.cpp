#include "inject/inject_text.h"

#include <utility>

#include <gdk/gdk.h>

#include "inject/paste_chord.h"
#include "inject/paste_sequence.h"
#include "inject/platform/linux/glib_timing.h"
#include "inject/platform/linux/x11_clipboard.h"
#include "inject/platform/linux/x11_focus.h"
#include "inject/platform/linux/xtest_key_sender.h"

namespace dorvex {
namespace {

class LinkedHeldKeys final : public inject::HeldKeys {
 public:
  PasteHotkeyLink link;
  bool chord_keys_held() override { return link.chord_keys_held && link.chord_keys_held(); }
};

struct X11Paste {
  std::unique_ptr<inject::X11Connection> connection;
  inject::X11Clipboard clipboard{connection.get()};
  inject::X11Clipboard primary{connection.get(), "PRIMARY"};
  inject::XTestKeySender keys{connection.get()};
  inject::GlibTiming timing;
  LinkedHeldKeys held;
  inject::PasteSequence sequence{clipboard, keys, timing, &primary, &held};

  static std::unique_ptr<inject::X11Connection> connect() {
    GdkDisplay* display = gdk_display_get_default();
    return inject::X11Connection::open(display ? gdk_display_get_name(display) : nullptr);
  }
  X11Paste() : connection(connect()) {}
};

// Lives for the whole process once made: it serves the clipboard it owns and runs pending
// restores.
X11Paste* paste_instance(bool create) {
  static X11Paste* paste = nullptr;
  if (paste == nullptr && create) paste = new X11Paste();
  return paste;
}

}  // namespace

void inject_text(const std::string& text, std::function<void(Status)> done) {
  X11Paste* paste = paste_instance(true);
  inject::PasteChord chord = inject::PasteChord::ctrl_v;
  if (paste->connection) {
    const inject::WindowClass focused = inject::focused_window_class(*paste->connection);
    chord = inject::paste_chord_for(focused.instance, focused.window_class);
  }
  paste->sequence.run(text, chord, std::move(done));
}

void keep_clipboard_at_exit() {
  X11Paste* paste = paste_instance(false);
  if (paste == nullptr) return;  // never made: nothing of ours is on the clipboard
  paste->sequence.finish_pending_restore();
  // Where a clipboard manager holds a copy of our text, the restore waits for its answer, which
  // the main loop would have brought; the primary's restore follows the clipboard's.
  paste->clipboard.complete_read(inject::PasteSequence::kReadLimit);
  paste->primary.complete_read(inject::PasteSequence::kReadLimit);
  // An X selection dies with its owner; the manager keeps a copy of the user's text.
  paste->clipboard.hand_over_to_manager(inject::X11Clipboard::kManagerWait);
}

void link_paste_to_hotkey(PasteHotkeyLink link) {
  X11Paste* p = paste_instance(true);
  p->keys.set_own_key_notice(link.expect_own_key, link.withdraw_own_key);
  p->held.link = std::move(link);
}

}  // namespace dorvex
