#include "inject/platform/linux/portal_paste.h"

#include <glib.h>

#include <utility>

#include "inject/platform/linux/glib_timing.h"
#include "inject/platform/linux/portal_clipboard.h"
#include "inject/platform/linux/portal_key_sender.h"
#include "inject/platform/linux/wayland_paste.h"

namespace dorvex::inject {

Result<PasteParts> portal_paste_parts(PortalPasteOptions options) {
  if (!options.connection) return fail("no session bus");
  if (!options.session.offer.keyboard())
    return fail("the desktop offers no remote keyboard (org.freedesktop.portal.RemoteDesktop)");
  PasteParts parts;
  const bool data_control = options.data_control != nullptr;
  if (data_control) {
    if (Status added = add_data_control(options.data_control, options.keeper, parts); !added)
      return fail(added.error());
  } else if (!options.session.offer.clipboard_on_session()) {
    // Without a clipboard the chord would paste whatever the user copied last: asking the user
    // for remote input would buy nothing.
    return fail(
        "the desktop offers no clipboard access to programs (org.freedesktop.portal.Clipboard)");
  }
  auto session = std::make_shared<RemoteSession>(std::move(options.connection),
                                                 std::move(options.session), !data_control);
  RemoteSession* s = session.get();
  auto keys = make_portal_key_sender(*s);
  PortalKeys* k = keys.get();
  std::function<void()> keep_selection;
  if (!parts.clipboard) {
    parts.clipboard = make_portal_clipboard(*s);
    keep_selection = [clipboard = parts.clipboard.get()] {
      // A Wayland selection dies with its owner, and a portal session cannot be handed to a
      // keeper: while we own the clipboard the desktop is served a moment longer, so that its
      // own clipboard keeping (GNOME's, KDE's) can copy the text.
      if (!clipboard->holds_placed_text()) return;
      const gint64 until = g_get_monotonic_time() + 500 * 1000;
      while (g_get_monotonic_time() < until) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
      }
    };
  } else {
    keep_selection = std::move(parts.at_exit);
  }
  // The process ends without destructors: a key still down is let go first.
  parts.at_exit = [k, keep_selection = std::move(keep_selection)] {
    k->let_go_now();
    if (keep_selection) keep_selection();
  };
  parts.keys = std::move(keys);
  parts.timing = std::make_unique<GlibTiming>();
  parts.blockers.push_back([s] { return s->refusal(); });
  parts.when_ready = [s](std::function<void(std::optional<std::string>)> then) {
    s->when_ready(std::move(then));
  };
  parts.get_ready = [alive = s->alive(), pace = std::move(options.when_to_ask)] {
    auto ask = [alive] {
      if (auto self = alive.lock(); self && *self) (*self)->start();
    };
    if (pace)
      pace(std::move(ask));
    else
      ask();
  };
  parts.owners.push_back(std::move(session));
  return parts;
}

}  // namespace dorvex::inject
