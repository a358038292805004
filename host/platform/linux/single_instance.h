#pragma once
// One client per user and X display: the first start holds a lock and listens on a socket in a
// private folder; a later start finds it there, asks it to come forward and ends.
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dorvex {

enum class InstanceRole {
  first,   // this process is the client; later starts reach `on_activate`
  second,  // another client runs; it has been asked to come forward, or did not answer in time
};

// `folder`: a private folder of the user's (made when missing); `display`: the X display's
// name. `on_activate` runs on the main loop for each later start, `on_push_to_talk` (may be
// empty) for each `--push-to-talk WORD` with the word; it answers whether it took it. Fails with
// a text when the lock or the socket cannot be made at all (the caller then runs on alone).
Result<InstanceRole> claim_instance(const std::string& folder, const std::string& display,
                                    std::function<void()> on_activate,
                                    std::function<bool(std::string_view)> on_push_to_talk = {});

// Hands `word` (press, release or toggle) to the client running in `folder` for `display`, or,
// when none runs for that display, to the only client running in `folder`; waits for its answer
// but never for a client that is still starting. Fails with a line for the user when no client
// runs there or it refused the word.
Status send_push_to_talk(const std::string& folder, const std::string& display,
                         std::string_view word);

}  // namespace dorvex
