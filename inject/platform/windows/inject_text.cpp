#include "inject/inject_text.h"

#include <utility>

#include "inject/paste_sequence.h"
#include "inject/platform/windows/send_input_key_sender.h"
#include "inject/platform/windows/win32_clipboard.h"
#include "inject/platform/windows/win32_timing.h"

namespace dorvex {
namespace {

class LinkedHeldKeys final : public inject::HeldKeys {
 public:
  PasteHotkeyLink link;
  bool chord_keys_held() override { return link.chord_keys_held && link.chord_keys_held(); }
};

struct Win32Paste {
  inject::Win32Clipboard clipboard;
  inject::SendInputKeySender keys;
  inject::Win32Timing timing;
  LinkedHeldKeys held;
  inject::PasteSequence sequence{clipboard, keys, timing, nullptr, &held};
};

// Lives for the whole process: pending restores run from the main thread's message loop.
Win32Paste& paste() {
  static Win32Paste* paste = new Win32Paste();
  return *paste;
}

}  // namespace

void inject_text(const std::string& text, std::function<void(Status)> done) {
  paste().sequence.run(text, std::move(done));
}

// The key sender marks its events itself (dwExtraInfo), so only the held keys are needed.
void link_paste_to_hotkey(PasteHotkeyLink link) { paste().held.link = std::move(link); }

// The Windows clipboard keeps its data after the owner has gone: only the restore is left.
void keep_clipboard_at_exit() { paste().sequence.finish_pending_restore(); }

}  // namespace dorvex
