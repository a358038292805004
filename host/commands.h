#pragma once
#include <memory>
#include <vector>

#include "common/app_handle.h"
#include "host/bridge.h"
#include "inject/paste.h"
#include "store/local_store.h"

namespace dorvex {

// The bridge's whole table: the host's five commands, one row each, then the page services
// (page_services.h). `app` may be filled in after the table is made (the host that the handle
// refers to is built from the table); the handlers only read it when they run. `paste` outlives
// the table. With a `store`, every text `inject_text` gets is kept in the history (pasted or not)
// and a text that would land nowhere (Paste::landing_blocker) is kept instead of pasted: the
// answer is then {"saved": true, "why": line, "id": entry, "text": text}. The store's settings
// shape each text: the own words replace what the user said, and with "after_dictation" "copy"
// the text is copied, never pasted ({"copied": true, "text": text}); a pasted text whose words
// were replaced answers {"text": text}, one left as it was null.
std::vector<Command> host_commands(std::shared_ptr<const AppHandle> app, Paste& paste,
                                   store::LocalStore* store = nullptr);

}  // namespace dorvex
