#pragma once
// The Windows clipboard as the paste uses it: Unicode text only. The dictated text is offered by
// delayed rendering, so the clipboard tells when someone has fetched it, and it is marked to stay
// out of clipboard history and the cloud clipboard; the restored earlier text is offered as
// usual. Owns the clipboard through the paste's message window (win32_message_window.h).
#include <windows.h>

#include <string>

#include "inject/clipboard.h"
#include "inject/platform/windows/win32_message_window.h"

namespace dorvex::inject {

class Win32Clipboard final : public Clipboard {
 public:
  explicit Win32Clipboard(Win32MessageWindow& window);
  Win32Clipboard(const Win32Clipboard&) = delete;
  Win32Clipboard& operator=(const Win32Clipboard&) = delete;
  ~Win32Clipboard() override;

  bool open() override;
  void close() override;
  // GetClipboardData answers in place, so `done` runs at once.
  void read_text(std::function<void(std::optional<std::string>)> done) override {
    done(text_now());
  }
  void cancel_read() override {}
  bool place_text(const std::string& text) override;
  bool place_transient_text(const std::string& text) override;
  // Whether our window still owns the clipboard it last filled: whoever replaces the content has
  // to empty the clipboard first, which takes the ownership away.
  bool holds_placed_text() override;
  // Whether the dictated text has been rendered for anyone since it was placed.
  bool placed_text_read() override { return rendered_; }

 private:
  bool render();
  bool place(const std::string& text, bool transient);

  Win32MessageWindow& window_;
  std::wstring offered_;  // the dictated text until it is rendered or the clipboard changes
  bool offering_ = false;
  bool rendered_ = false;
  std::optional<std::string> text_now();
  bool placed_ = false;
  bool emptied_by_others_ = false;
};

}  // namespace dorvex::inject
