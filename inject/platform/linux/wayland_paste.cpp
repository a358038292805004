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
namespace {

class WaylandPaste final : public Paste {
 public:
  explicit WaylandPaste(WaylandPasteParts parts) : parts_(std::move(parts)) {}
  ~WaylandPaste() override {
    sequence_.reset();
    parts_.keys.reset();
    parts_.primary.reset();
    parts_.clipboard.reset();
  }

  void inject_text(const std::string& text, std::function<void(Status)> done) override {
    if (!parts_.when_ready) return paste_now(text, std::move(done));
    // A callback still waiting is dropped with the parts' session.
    parts_.when_ready([this, text, done = std::move(done)](std::optional<std::string> why) {
      if (why) return done(fail(*why));
      paste_now(text, done);
    });
  }

  void paste_now(const std::string& text, std::function<void(Status)> done) {
    if (parts_.blocker) {
      if (auto why = parts_.blocker()) return done(fail(*why));
    }
    // Where the focused application cannot be known, Shift+Insert with the text on both
    // selections pastes in editors, browsers and terminals alike (those that paste the primary
    // selection with it, like xterm and VTE, find it there too).
    sequence_->run(text, parts_.primary ? PasteChord::shift_insert : PasteChord::ctrl_v,
                   std::move(done));
  }

  void keep_clipboard_at_exit() override {
    sequence_->finish_pending_restore();
    if (auto* dc = dynamic_cast<DataControlClipboard*>(parts_.clipboard.get()))
      dc->complete_read(PasteSequence::kReadLimit);
    if (auto* dc = dynamic_cast<DataControlClipboard*>(parts_.primary.get()))
      dc->complete_read(PasteSequence::kReadLimit);
    if (parts_.at_exit) parts_.at_exit();
  }

  std::optional<std::string> landing_blocker() override {
    return parts_.blocker ? parts_.blocker() : std::nullopt;
  }

  Status copy_text(const std::string& text) override { return sequence_->copy(text); }

  void get_ready() override {
    if (parts_.get_ready) parts_.get_ready();
  }

  void link_hotkey(PasteHotkeyLink link) override {
    // The compositor marks no key as ours and the chord's source sees no key events, so only
    // the held keys matter here.
    held_.chord_keys_held_now = std::move(link.chord_keys_held);
  }

 private:
  WaylandPasteParts parts_;
  GlibTiming timing_;
  LinkedHeldKeys held_;
  std::unique_ptr<PasteSequence> sequence_ = std::make_unique<PasteSequence>(
      *parts_.clipboard, *parts_.keys, timing_, parts_.primary.get(), &held_);
};

}  // namespace

std::unique_ptr<Paste> assemble_wayland_paste(WaylandPasteParts parts) {
  return std::make_unique<WaylandPaste>(std::move(parts));
}

WaylandOffer probe_wayland(const std::string& wayland_display) {
  WaylandOffer offer;
  auto seat = WaylandSeat::connect(wayland_display);
  if (!seat) return offer;
  offer.connected = true;
  offer.data_control = seat->data_control() != nullptr;
  offer.primary = seat->data_control_version() >= 2;
  offer.virtual_keyboard = seat->virtual_keyboards() != nullptr;
  return offer;
}

Result<std::unique_ptr<Paste>> create_wlroots_paste(const std::string& wayland_display,
                                                    std::vector<std::string> keeper) {
  auto seat = WaylandSeat::connect(wayland_display);
  if (!seat) return fail("cannot connect to the Wayland compositor");
  if (seat->data_control() == nullptr)
    return fail("the compositor offers no clipboard access (zwlr_data_control_manager_v1)");
  if (seat->virtual_keyboards() == nullptr)
    return fail("the compositor offers no virtual keyboard (zwp_virtual_keyboard_v1)");
  auto keys = std::make_unique<VirtualKeyboardSender>(seat.get());
  if (!keys->ready()) return fail("the compositor refused a virtual keyboard");
  WaylandPasteParts parts;
  parts.device = std::make_unique<DataControlDevice>(seat.get());
  parts.clipboard =
      std::make_unique<DataControlClipboard>(*parts.device, DataControlClipboard::Which::clipboard);
  if (parts.device->has_primary())
    parts.primary =
        std::make_unique<DataControlClipboard>(*parts.device, DataControlClipboard::Which::primary);
  parts.keys = std::move(keys);
  parts.at_exit = [device = parts.device.get(), keeper = std::move(keeper)] {
    // A Wayland selection dies with its owner: a keeper process serves the user's text on.
    device->hand_over(keeper, Millis(2000));
  };
  parts.seat = std::move(seat);
  return assemble_wayland_paste(std::move(parts));
}

int run_clipboard_keeper(const std::string& wayland_display) {
  std::string text;
  char buf[65536];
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
  while (seat->roundtrip() && device.owned_text(DataControlClipboard::Which::clipboard))
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return 0;
}

}  // namespace dorvex::inject
