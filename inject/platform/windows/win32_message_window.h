#pragma once
// A message-only window of the thread that makes it: the paste's clipboard owner and the window
// its timers fire on, so that both reach their objects through the window and no thread-wide
// table. The thread must pump messages.
#include <windows.h>

#include <functional>
#include <map>

namespace dorvex::inject {

class Win32MessageWindow {
 public:
  using Handler = std::function<LRESULT(WPARAM, LPARAM)>;

  Win32MessageWindow() = default;
  Win32MessageWindow(const Win32MessageWindow&) = delete;
  Win32MessageWindow& operator=(const Win32MessageWindow&) = delete;
  ~Win32MessageWindow();

  // The window, made on first use on the calling thread; null when it cannot be made.
  HWND handle();
  // The window if it exists, never making one.
  HWND existing() const { return window_; }
  // `handler` answers `message` from now on; other messages get the default answer.
  // An empty handler gives the message back to the default.
  void on(UINT message, Handler handler) {
    if (handler)
      handlers_[message] = std::move(handler);
    else
      handlers_.erase(message);
  }
  // Ends the window now, while the handlers' owners still exist (its last messages reach them).
  void destroy();

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam,
                                    LPARAM lparam) noexcept;

  HWND window_ = nullptr;
  std::map<UINT, Handler> handlers_;
};

}  // namespace dorvex::inject
