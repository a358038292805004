#include "inject/inject_text.h"

#include <gdk/gdk.h>

#include "inject/paste_sequence.h"
#include "inject/platform/linux/glib_timing.h"
#include "inject/platform/linux/x11_clipboard.h"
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
  inject::XTestKeySender keys{connection.get()};
  inject::GlibTiming timing;
  LinkedHeldKeys held;
  inject::PasteSequence sequence{clipboard, keys, timing, &held};

  static std::unique_ptr<inject::X11Connection> connect() {
    GdkDisplay* display = gdk_display_get_default();
    return inject::X11Connection::open(display ? gdk_display_get_name(display) : nullptr);
  }
  X11Paste() : connection(connect()) {}
};

// Lives for the whole process: it serves the clipboard it owns and runs pending restores.
X11Paste& paste() {
  static X11Paste* paste = new X11Paste();
  return *paste;
}

}  // namespace

Status inject_text(const std::string& text) { return paste().sequence.run(text); }

void link_paste_to_hotkey(PasteHotkeyLink link) {
  X11Paste& p = paste();
  p.keys.set_own_key_notice(link.expect_own_key, link.withdraw_own_key);
  p.held.link = std::move(link);
}

}  // namespace dorvex
