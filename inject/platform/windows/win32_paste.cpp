#include "inject/platform/windows/win32_paste.h"

#include <windows.h>

#include <utility>

#include "inject/paste_sequence.h"
#include "inject/platform/windows/send_input_key_sender.h"
#include "inject/platform/windows/win32_clipboard.h"
#include "inject/platform/windows/win32_timing.h"

namespace dorvex::inject {
namespace {

class Win32Paste final : public Paste {
 public:
  void inject_text(const std::string& text, std::function<void(Status)> done) override {
    sequence_.run(text, std::move(done));
  }

  // The Windows clipboard keeps its data after the owner has gone: only the restore is left.
  void keep_clipboard_at_exit() override { sequence_.finish_pending_restore(); }

  // SendInput marks the events itself (dwExtraInfo), so the hook needs no notice of them: only
  // the held keys are used.
  // Nothing in the foreground: a chord would reach no application.
  std::optional<std::string> landing_blocker() override {
    if (GetForegroundWindow() == nullptr) return std::string(kNoTargetText);
    return std::nullopt;
  }

  Status copy_text(const std::string& text) override { return sequence_.copy(text); }

  void link_hotkey(PasteHotkeyLink link) override {
    held_.chord_keys_held_now = std::move(link.chord_keys_held);
  }

 private:
  // The clipboard's owner and the timers' window; the clipboard ends it, before it goes itself.
  Win32MessageWindow window_;
  Win32Clipboard clipboard_{window_};
  SendInputKeySender keys_;
  Win32Timing timing_{window_};
  LinkedHeldKeys held_;
  // Last: goes first, cancelling its timers while what they use still exists.
  PasteSequence sequence_{clipboard_, keys_, timing_, nullptr, &held_};
};

}  // namespace

std::unique_ptr<Paste> create_win32_paste() { return std::make_unique<Win32Paste>(); }

}  // namespace dorvex::inject
