#pragma once
// The one Paste every platform uses: the paste sequence over the pieces that the platform's (and,
// on Linux, the session's) factory fills in. The factories differ only in their pieces.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inject/clipboard.h"
#include "inject/key_sender.h"
#include "inject/paste.h"
#include "inject/timing.h"

namespace dorvex::inject {

// Why a paste now would land nowhere; nullopt where it may land.
using LandingBlocker = std::function<std::optional<std::string>()>;

// `clipboard`, `keys` and `timing` are required; the rest may be empty.
struct PasteParts {
  // What the pieces below use (a connection, a seat, a session): they go after the pieces, the
  // last added first.
  std::vector<std::shared_ptr<void>> owners;
  std::unique_ptr<Clipboard> clipboard;
  // The selection that Shift+Insert pastes where it is not the clipboard (X11's PRIMARY, the
  // Wayland primary selection); may be null.
  std::unique_ptr<Clipboard> primary;
  std::unique_ptr<KeySender> keys;
  std::unique_ptr<Timing> timing;
  // The chord for the focused window; empty: Shift+Insert where there is a primary selection
  // (the text goes on both, which pastes in editors and terminals alike), else Ctrl+V.
  std::function<PasteChord()> chord;
  // Each says why a paste now would land nowhere (nothing focused, the desktop has not allowed
  // input); the first that does wins.
  std::vector<LandingBlocker> blockers;
  // Runs `then` once the pieces can be used (nullopt) or with why they cannot yet or at all (a
  // desktop still asking the user, say): soon, whichever it is, and maybe at once. Empty: ready.
  std::function<void(std::function<void(std::optional<std::string> why)> then)> when_ready;
  // Makes the pieces ready ahead of the first paste (Paste::get_ready).
  std::function<void()> get_ready;
  // Hears the hotkey link as it is made (a key sender that must announce its own keys).
  std::function<void(const HotkeyLink&)> linked;
  // For the end of the process, after the pending restore and the reads it waited on: hands
  // over what we own.
  std::function<void()> at_exit;
};

std::unique_ptr<Paste> assemble_paste(PasteParts parts);

}  // namespace dorvex::inject
