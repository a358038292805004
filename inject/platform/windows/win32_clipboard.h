#pragma once
// The Windows clipboard as the paste uses it: Unicode text only, opened without an owner window.
#include <windows.h>

#include "inject/paste_sequence.h"

namespace dorvex::inject {

class Win32Clipboard final : public Clipboard {
 public:
  bool open() override;
  void close() override;
  // GetClipboardData answers in place, so `done` runs at once.
  void read_text(std::function<void(std::optional<std::string>)> done) override {
    done(text_now());
  }
  void cancel_read() override {}
  bool place_text(const std::string& text) override;
  // Compares the clipboard's sequence number with the one our last placement left.
  bool holds_placed_text() override;
  // Windows does not say whether anyone fetched a text that was set directly: always true.
  bool placed_text_read() override { return true; }

 private:
  std::optional<std::string> text_now();

  bool placed_since_open_ = false;
  bool placed_ = false;
  DWORD placed_sequence_ = 0;
};

}  // namespace dorvex::inject
