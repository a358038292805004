#pragma once
// The paste chord through the RemoteDesktop portal's keyboard, on a remote-input session.
#include <memory>

#include "inject/key_sender.h"
#include "inject/platform/linux/remote_session.h"

namespace dorvex::inject {

class PortalKeys : public KeySender {
 public:
  // For the end of the process, whose loop no longer runs: any key that may be down is released
  // now, in order, each waited for briefly.
  virtual void let_go_now() = 0;
};

// Keys go out only while `session` (which outlives the sender) is ready.
std::unique_ptr<PortalKeys> make_portal_key_sender(RemoteSession& session);

}  // namespace dorvex::inject
