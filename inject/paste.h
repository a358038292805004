#pragma once
// The paste as the host sees it: one object per client, made by the host for the platform (and,
// on Linux, the session) it runs on.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "inject/hotkey_link.h"

namespace dorvex {

// The line for a paste that would reach no application because nothing has the focus.
inline constexpr std::string_view kNoTargetText =
    "Текст не вставлен: ни одно окно не принимает ввод";

// What becomes of a dictated text, as the user chose.
struct Delivery {
  bool paste = true;    // false: the text goes onto the clipboard to stay; no key is sent
  bool restore = true;  // after a paste, the clipboard's earlier text comes back
};

class Paste {
 public:
  virtual ~Paste() = default;
  // Pastes `text` into the focused application through the clipboard and the paste chord, then
  // restores the clipboard's earlier text. Main thread; `done` runs there with the outcome once
  // the chord is sent: about 50 ms after the clipboard's earlier text arrived, which a slow
  // clipboard owner may delay (the main loop runs meanwhile). Fails with exactly one failure
  // text of the clipboard or input facility. `how` may leave out the restore, or the paste
  // itself: the text is then copied, in turn with the pastes before it.
  virtual void inject_text(const std::string& text, Delivery how,
                           std::function<void(Status)> done) = 0;
  void inject_text(const std::string& text, std::function<void(Status)> done) {
    inject_text(text, Delivery{}, std::move(done));
  }
  // For the moment before the process ends (main thread): a restore that is still pending is
  // done now, and where the platform's clipboard lives in the process, a text it owns there is
  // handed to the desktop's clipboard manager if one runs. Returns within about two seconds.
  virtual void keep_clipboard_at_exit() = 0;
  // Connects the paste to the hotkey hook; replaces an earlier link.
  virtual void link_hotkey(HotkeyLink link) = 0;
  // Why a paste now would reach no application (nothing has the keyboard focus, or this desktop
  // offers no way to paste), as one line for the user; nullopt where it may land or the platform
  // cannot tell. Main thread.
  virtual std::optional<std::string> landing_blocker() { return std::nullopt; }
  // Puts `text` on the clipboard to stay, as the user's own Copy would. Main thread. Fails with a
  // text while a paste's restore is due, or when the clipboard cannot be had.
  virtual Status copy_text(const std::string& text) = 0;
  // The user is about to dictate (signed in): a paste that needs the desktop's consent asks for
  // it now rather than at the first paste. Main thread; later calls do nothing.
  virtual void get_ready() {}
};

// The paste where nothing can paste: every call fails with the reason it was made with.
class UnavailablePaste final : public Paste {
 public:
  explicit UnavailablePaste(std::string why) : why_(std::move(why)) {}
  using Paste::inject_text;
  void inject_text(const std::string&, Delivery, std::function<void(Status)> done) override {
    done(fail(why_));
  }
  void keep_clipboard_at_exit() override {}
  void link_hotkey(HotkeyLink) override {}
  std::optional<std::string> landing_blocker() override { return why_; }
  Status copy_text(const std::string&) override { return fail(why_); }

 private:
  std::string why_;
};

}  // namespace dorvex
