#include "inject/platform/windows/win32_paste.h"

#include <windows.h>

#include <utility>

#include "inject/platform/windows/send_input_key_sender.h"
#include "inject/platform/windows/win32_clipboard.h"
#include "inject/platform/windows/win32_message_window.h"
#include "inject/platform/windows/win32_timing.h"
#include "inject/sequence_paste.h"

namespace dorvex::inject {

// The Windows clipboard keeps its data after the owner has gone: only the restore is left at
// exit. SendInput marks the events itself (dwExtraInfo), so the hook needs no notice of them.
std::unique_ptr<Paste> create_win32_paste() {
  PasteParts parts;
  // The clipboard's owner and the timers' window: it outlives both, and the clipboard ends it.
  auto window = std::make_shared<Win32MessageWindow>();
  parts.owners.push_back(window);
  parts.clipboard = std::make_unique<Win32Clipboard>(*window);
  parts.keys = std::make_unique<SendInputKeySender>();
  parts.timing = std::make_unique<Win32Timing>(*window);
  parts.chord = [] { return PasteChord::ctrl_v; };
  // Nothing in the foreground: a chord would reach no application.
  parts.blockers.push_back([]() -> std::optional<std::string> {
    if (GetForegroundWindow() == nullptr) return std::string(kNoTargetText);
    return std::nullopt;
  });
  return assemble_paste(std::move(parts));
}

}  // namespace dorvex::inject
