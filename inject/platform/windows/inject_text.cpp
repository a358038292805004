#include "inject/inject_text.h"

#include "inject/paste_sequence.h"
#include "inject/platform/windows/send_input_key_sender.h"
#include "inject/platform/windows/win32_clipboard.h"
#include "inject/platform/windows/win32_timing.h"

namespace dorvex {
namespace {

struct Win32Paste {
  inject::Win32Clipboard clipboard;
  inject::SendInputKeySender keys;
  inject::Win32Timing timing;
  inject::PasteSequence sequence{clipboard, keys, timing};
};

}  // namespace

Win32Paste* paste_instance() {
  // Lives for the whole process: pending restores run from the main thread's message loop.
  static Win32Paste* paste = new Win32Paste();
  return paste;
}

Status inject_text(const std::string& text) { return paste_instance()->sequence.run(text); }

// The Windows clipboard keeps its data after the owner has gone: only the restore is left.
void keep_clipboard_at_exit() { paste_instance()->sequence.finish_pending_restore(); }

}  // namespace dorvex
