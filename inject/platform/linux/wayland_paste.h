#pragma once
// The paste in a Wayland session: the one paste sequence over a clipboard and a key sender that
// the session offers (data-control and the virtual keyboard on wlroots compositors, the
// RemoteDesktop and Clipboard portals on GNOME and KDE, or a mix).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "inject/paste.h"
#include "inject/paste_sequence.h"

namespace dorvex::inject {

class WaylandSeat;
class DataControlDevice;

// The pieces of one Wayland paste. `clipboard` and `keys` are required; the rest may be empty.
struct WaylandPasteParts {
  // Owners of what the pieces below use; they go after them.
  std::unique_ptr<WaylandSeat> seat;
  std::unique_ptr<DataControlDevice> device;
  std::shared_ptr<void> session;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Clipboard> primary;  // set: the chord is Shift+Insert with both selections
  std::unique_ptr<KeySender> keys;
  // Why a paste now could not land (the desktop has not allowed input yet, say); may be empty.
  std::function<std::optional<std::string>()> blocker;
  // Runs `then` once the pieces can be used (nullopt) or with why they cannot yet or at all (a
  // desktop still asking the user, say): soon, whichever it is, and maybe at once.
  std::function<void(std::function<void(std::optional<std::string> why)> then)> when_ready;
  // Makes the pieces ready ahead of the first paste (Paste::get_ready); may be empty.
  std::function<void()> get_ready;
  // For the end of the process, after the pending restore: hands over what we own.
  std::function<void()> at_exit;
};

std::unique_ptr<Paste> assemble_wayland_paste(WaylandPasteParts parts);

// The wlroots compositor's own protocols, data-control for the clipboard (and the primary
// selection) and the virtual keyboard for the chord, on a connection of the paste's own to
// `wayland_display` (empty: $WAYLAND_DISPLAY). `keeper`: the command that keeps our clipboard
// text once the process is gone (see run_clipboard_keeper). Fails with the reason when the
// compositor cannot be reached or lacks either protocol.
Result<std::unique_ptr<Paste>> create_wlroots_paste(const std::string& wayland_display,
                                                    std::vector<std::string> keeper);

// What the compositor offers, for the choice of backends.
struct WaylandOffer {
  bool connected = false;
  bool data_control = false;
  bool primary = false;  // data-control of version 2
  bool virtual_keyboard = false;
};
WaylandOffer probe_wayland(const std::string& wayland_display);

// The body of the keeper: reads a text from standard input, owns the clipboard with it and serves
// it until another client takes the clipboard, as the clipboard's owner must on Wayland. Returns
// the process's exit code.
int run_clipboard_keeper(const std::string& wayland_display);

}  // namespace dorvex::inject
