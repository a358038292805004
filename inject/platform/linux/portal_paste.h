#pragma once
// The paste on Wayland desktops that let no program type by itself (GNOME, KDE Plasma): the
// chord through the RemoteDesktop portal's keyboard, the text through the Clipboard portal on that
// same session, or through the compositor's data-control where it has it. The desktop asks the
// user once; a restore token spares the question at later starts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/linux/portal.h"
#include "common/result.h"
#include "inject/paste.h"
#include "inject/paste_sequence.h"

namespace dorvex::inject {

// What the portals on a connection offer for the paste.
struct PortalOffer {
  std::optional<std::uint32_t> remote_desktop;  // the interface's version
  std::uint32_t device_types = 0;               // AvailableDeviceTypes; 1 is the keyboard
  std::optional<std::uint32_t> clipboard;
  bool keyboard() const { return remote_desktop.has_value() && (device_types & 1u) != 0; }
  // The Clipboard portal works on a RemoteDesktop session of version 2 or later.
  bool clipboard_on_session() const {
    return clipboard.has_value() && remote_desktop.value_or(0) >= 2;
  }
};
PortalOffer probe_portals(const portal::Connection& connection);

// A step of the portal that shows no dialog is given this long to answer; a paste asked for while
// the desktop has not yet allowed input waits this long for it.
inline constexpr Millis kPortalAnswerLimit{5000};
inline constexpr Millis kPortalStartWait{3000};

struct PortalPasteOptions {
  std::unique_ptr<portal::Connection> connection;
  PortalOffer offer;
  // The token of the session the user allowed last time (single use; empty: none), and where the
  // one that replaces it goes. Neither is ever logged.
  std::string restore_token;
  std::function<void(const std::string& token)> keep_restore_token;
  // Hears once whether the desktop allowed input (`allowed`), with a line for standard error.
  std::function<void(bool allowed, const std::string& line)> told;
  // Hears when the desktop's dialog is open, waiting for the user (true), and when it is answered
  // (false); may be empty.
  std::function<void(bool open)> dialog;
  // Paces the question: get_ready() hands it the step that asks the desktop, to run at once or
  // later (once another dialog of the client's has been answered, say); empty: at once. A paste
  // asks at once whatever this does.
  std::function<void(std::function<void()> ask)> when_to_ask;
  // The clipboard through the compositor's data-control instead of the Clipboard portal, on this
  // Wayland display (empty: $WAYLAND_DISPLAY); `keeper` as for create_wlroots_paste.
  bool data_control = false;
  std::string wayland_display;
  std::vector<std::string> keeper;
  Millis answer_limit = kPortalAnswerLimit;
  Millis start_wait = kPortalStartWait;
};

// The paste over a remote-input session that is started (and the desktop's dialog shown) when the
// paste's get_ready() is called or at the first paste, whichever comes first; pastes asked for
// before the desktop has answered wait for it at most `start_wait`. Fails with the reason, before
// asking the desktop anything, when the portals offer no keyboard or no way to the clipboard.
Result<std::unique_ptr<Paste>> create_portal_paste(PortalPasteOptions options);

}  // namespace dorvex::inject
