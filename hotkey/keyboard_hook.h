#pragma once
#include <cstdint>

#include "common/app_handle.h"

namespace dorvex {

// The installed hook as the rest of the client sees it: made by the host with its platform's
// factory, owned by the host; destroying it removes it from the system. Main thread only.
class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // Whether the user holds a Ctrl or Windows key now, as far as the hook has seen.
  virtual bool chord_keys_held() = 0;
  // The client is about to synthesise this key event (the platform's key code): the hook lets it
  // pass without counting it. Only where the system marks no event as synthetic (X11); elsewhere
  // it does nothing.
  virtual void expect_own_key(std::uint32_t code, bool down) = 0;
  // The last expected event was not sent after all.
  virtual void withdraw_own_key() = 0;
  // The user is about to dictate (signed in): a source that needs the desktop's consent asks for
  // it now. Later calls do nothing.
  virtual void get_ready() {}
};

}  // namespace dorvex
