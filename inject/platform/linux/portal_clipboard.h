#pragma once
// The clipboard through the Clipboard portal on a remote-input session (GNOME, KDE without
// data-control).
#include <memory>

#include "inject/clipboard.h"
#include "inject/platform/linux/remote_session.h"

namespace dorvex::inject {

// Works while `session` (which outlives the clipboard) is ready with the clipboard enabled.
std::unique_ptr<Clipboard> make_portal_clipboard(RemoteSession& session);

}  // namespace dorvex::inject
