/*
 * Builds a paste for X11 from parts that work on one shared connection. The clipboards and key
 * sender go into a PasteParts, and the callbacks added beside them ask for the focus or reach
 * those parts through raw pointers.
 */
#include "inject/platform/linux/x11_paste.h"

#include <utility>

#include "inject/paste_chord.h"
#include "inject/paste_sequence.h"
#include "inject/platform/linux/glib_timing.h"
#include "inject/platform/linux/x11_clipboard.h"
#include "inject/platform/linux/x11_focus.h"
#include "inject/platform/linux/xtest_key_sender.h"
#include "inject/sequence_paste.h"

namespace dorvex::inject {

std::unique_ptr<Paste> create_x11_paste(std::shared_ptr<X11Connection> connection) {
  // Taken before the move below, which leaves `connection` null; the shared pointer kept in
  // `owners` holds the object alive.
  X11Connection* x = connection.get();
  PasteParts parts;
  parts.owners.push_back(std::move(connection));
  auto clipboard = std::make_unique<X11Clipboard>(x);
  auto keys = std::make_unique<XTestKeySender>(x);
  // The callbacks below need both objects after their unique_ptrs have moved into `parts`; moving
  // those leaves the objects at the same address.
  X11Clipboard* c = clipboard.get();
  XTestKeySender* k = keys.get();
  parts.clipboard = std::move(clipboard);
  parts.primary = std::make_unique<X11Clipboard>(x, "PRIMARY");
  parts.keys = std::move(keys);
  parts.timing = std::make_unique<GlibTiming>();
  parts.chord = [x] {
    if (x == nullptr) return PasteChord::ctrl_v;
    const WindowClass focused = focused_window_class(*x);
    return paste_chord_for(focused.instance, focused.window_class);
  };
  // Without a display this raises no objection, so the missing connection is not reported as a
  // missing target.
  parts.blockers.push_back([x]() -> std::optional<std::string> {
    if (x != nullptr && focus_on_no_application(*x)) return std::string(kNoTargetText);
    return std::nullopt;
  });
  parts.linked = [k](const HotkeyLink& link) {
    k->set_own_key_notice(link.expect_own_key, link.withdraw_own_key);
  };
  // An X selection dies with its owner; the manager keeps a copy of the user's text.
  parts.at_exit = [c] { c->hand_over_to_manager(X11Clipboard::kManagerWait); };
  return assemble_paste(std::move(parts));
}

}  // namespace dorvex::inject
