#pragma once
// The paste on Wayland desktops that let no program type by itself (GNOME, KDE Plasma): the
// chord through the RemoteDesktop portal's keyboard, the text through the Clipboard portal on that
// same session, or through the compositor's data-control where it has it. The desktop asks the
// user once; a restore token spares the question at later starts.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/linux/portal.h"
#include "inject/platform/linux/remote_session.h"
#include "inject/sequence_paste.h"

namespace dorvex::inject {

class WaylandSeat;

struct PortalPasteOptions {
  // The process's portal connection.
  std::shared_ptr<portal::Connection> connection;
  RemoteSessionOptions session;
  // Paces the question: get_ready() hands it the step that asks the desktop, to run at once or
  // later (once another dialog of the client's has been answered, say); empty: at once. A paste
  // asks at once whatever this does.
  std::function<void(std::function<void()> ask)> when_to_ask;
  // The clipboard through the compositor's data-control on this seat instead of the Clipboard
  // portal (null: the portal); `keeper` as for add_data_control.
  std::shared_ptr<WaylandSeat> data_control;
  std::vector<std::string> keeper;
};

// The pieces of a paste over a remote-input session that is started (and the desktop's dialog
// shown) when the paste's get_ready() is called or at the first paste, whichever comes first;
// pastes asked for before the desktop has answered wait for it at most `start_wait`. Fails with
// the reason, before asking the desktop anything, when the portals offer no keyboard or no way to
// the clipboard.
Result<PasteParts> portal_paste_parts(PortalPasteOptions options);

}  // namespace dorvex::inject
