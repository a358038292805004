#pragma once
// The paste in a Wayland session, on the one connection to the compositor the session has: the
// wlroots compositor's own protocols (data-control and the virtual keyboard), or the pieces the
// portal paste takes from it (data-control alone).
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "inject/sequence_paste.h"

namespace dorvex::inject {

class WaylandSeat;

// What the compositor offers, for the choice of backends; all false without a seat.
struct WaylandOffer {
  bool connected = false;
  bool data_control = false;
  bool primary = false;  // data-control of version 2
  bool virtual_keyboard = false;
};
WaylandOffer probe_wayland(const WaylandSeat* seat);

// The connection to `wayland_display` (empty: $WAYLAND_DISPLAY); null when it cannot be made.
std::shared_ptr<WaylandSeat> connect_wayland(const std::string& wayland_display);

// The clipboard (and the primary selection, where data-control has it) through the compositor's
// data-control, into `parts`; `keeper` is the command that keeps our clipboard text once the
// process is gone (see run_clipboard_keeper), run at exit. Fails when the compositor has none.
Status add_data_control(const std::shared_ptr<WaylandSeat>& seat, std::vector<std::string> keeper,
                        PasteParts& parts);

// The wlroots compositor's own protocols: data-control for the clipboard (and the primary
// selection) and the virtual keyboard for the chord. Fails with the reason when the compositor
// lacks either protocol.
Result<PasteParts> wlroots_paste_parts(const std::shared_ptr<WaylandSeat>& seat,
                                       std::vector<std::string> keeper);

// The body of the keeper: reads a text from standard input, owns the clipboard with it and serves
// it until another client takes the clipboard, as the clipboard's owner must on Wayland. Returns
// the process's exit code.
int run_clipboard_keeper(const std::string& wayland_display);

}  // namespace dorvex::inject
