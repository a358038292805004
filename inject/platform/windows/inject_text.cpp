#include "inject/inject_text.h"

#include <utility>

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

void inject_text(const std::string& text, std::function<void(Status)> done) {
  // Lives for the whole process: pending restores run from the main thread's message loop.
  static Win32Paste* paste = new Win32Paste();
  paste->sequence.run(text, std::move(done));
}

}  // namespace dorvex
