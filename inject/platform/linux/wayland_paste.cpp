/*
 * Turns one compositor connection into the clipboard, key sender and timing that a paste needs.
 * The data-control step fills the clipboard side alone, and the wlroots step runs it first and
 * then adds the keyboard and the timing. The exit hook set on the way passes a keeper command to
 * the device, and the keeper body at the end reads the text from standard input and owns the
 * clipboard in a process of its own.
 */
#include "inject/platform/linux/wayland_paste.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "inject/platform/linux/data_control_clipboard.h"
#include "inject/platform/linux/glib_timing.h"
#include "inject/platform/linux/virtual_keyboard_sender.h"
#include "inject/platform/linux/wayland_seat.h"

namespace dorvex::inject {

WaylandOffer probe_wayland(const WaylandSeat* seat) {
  WaylandOffer offer;
  if (seat == nullptr) return offer;
  offer.connected = true;
  offer.data_control = seat->data_control() != nullptr;
  // The version stays 0 when no manager was bound, so this is false without data-control as well
  // as with version 1.
  offer.primary = seat->data_control_version() >= 2;
  offer.virtual_keyboard = seat->virtual_keyboards() != nullptr;
  return offer;
}

std::shared_ptr<WaylandSeat> connect_wayland(const std::string& wayland_display) {
  return WaylandSeat::connect(wayland_display);
}

Status add_data_control(const std::shared_ptr<WaylandSeat>& seat, std::vector<std::string> keeper,
                        PasteParts& parts) {
  if (!seat || seat->data_control() == nullptr)
    return fail("the compositor offers no clipboard access (zwlr_data_control_manager_v1)");
  // Both clipboards are built on this one device, which parts.owners keeps alive for them.
  auto device = std::make_shared<DataControlDevice>(seat.get());
  parts.clipboard =
      std::make_unique<DataControlClipboard>(*device, DataControlClipboard::Which::clipboard);
  if (device->has_primary())
    parts.primary =
        std::make_unique<DataControlClipboard>(*device, DataControlClipboard::Which::primary);
  // The hook holds a plain pointer, so it may run only while parts.owners still holds the device.
  parts.at_exit = [device = device.get(), keeper = std::move(keeper)] {
    // A Wayland selection dies with its owner: a keeper process serves the user's text on.
    device->hand_over(keeper, Millis(2000));
  };
  // The device goes before the seat it uses.
  parts.owners.push_back(seat);
  parts.owners.push_back(std::move(device));
  return {};
}

Result<PasteParts> wlroots_paste_parts(const std::shared_ptr<WaylandSeat>& seat,
                                       std::vector<std::string> keeper) {
  if (!seat) return fail("cannot connect to the Wayland compositor");
  PasteParts parts;
  if (Status added = add_data_control(seat, std::move(keeper), parts); !added)
    return fail(added.error());
  if (seat->virtual_keyboards() == nullptr)
    return fail("the compositor offers no virtual keyboard (zwp_virtual_keyboard_v1)");
  auto keys = std::make_unique<VirtualKeyboardSender>(seat.get());
  if (!keys->ready()) return fail("the compositor refused a virtual keyboard");
  parts.keys = std::move(keys);
  parts.timing = std::make_unique<GlibTiming>();
  return parts;
}

int run_clipboard_keeper(const std::string& wayland_display) {
  std::string text;
  char buf[65536];
  // Nothing is offered until read returns 0 or less, so the writer has to close its end of the
  // pipe first.
  for (ssize_t n; (n = read(STDIN_FILENO, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  auto seat = WaylandSeat::connect(wayland_display);
  if (!seat || seat->data_control() == nullptr) return 1;
  DataControlDevice device(seat.get());
  DataControlClipboard clipboard(device, DataControlClipboard::Which::clipboard);
  if (!clipboard.place_text(text)) return 1;
  // Serves until another client takes the clipboard or the compositor goes; the tick wakes the
  // loop when the compositor's socket closes and its watch is gone.
  const guint tick = g_timeout_add_seconds(
      1, [](gpointer) noexcept -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // The round trip dispatches waiting events before ownership is tested, so a takeover is noticed
  // here. The iteration then blocks until a source fires, at most about a second because of the
  // tick.
  while (seat->roundtrip() && device.owned_text(DataControlClipboard::Which::clipboard))
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return 0;
}

}  // namespace dorvex::inject
