#pragma once
// The Windows clipboard as the paste uses it: Unicode text only, opened without an owner window.
#include <windows.h>

#include "inject/paste_sequence.h"

namespace dorvex::inject {

class Win32Clipboard final : public Clipboard {
 public:
  bool open() override;
  void close() override;
  std::optional<std::string> read_text() override;
  bool place_text(const std::string& text) override;
  // Compares the clipboard's sequence number with the one our last placement left.
  bool holds_placed_text() override;
  // Windows does not say whether anyone fetched a text that was set directly: always true.
  bool placed_text_read() override { return true; }

 private:
  bool placed_since_open_ = false;
  bool placed_ = false;
  DWORD placed_sequence_ = 0;
};

}  // namespace dorvex::inject
