#pragma once
// Says a line for a window through UI Automation's notification event, which Narrator and NVDA
// speak whether or not the window has the focus; the bubble never has it, and screen readers do
// not follow the live regions of a window without it. The event came with Windows 10 1709:
// where the system lacks it (older Windows, Wine), the pages' own live regions are all there is.
#include <windows.h>

#include <string_view>

#include "common/result.h"

struct IRawElementProviderSimple;

namespace dorvex {

// UI Automation's published values (NotificationKind, NotificationProcessing).
inline constexpr int kUiaNotificationKindOther = 4;
inline constexpr int kUiaProcessingImportantAll = 0;
inline constexpr int kUiaProcessingAll = 2;
// Names the client's notifications, so a screen reader can tell them from others.
inline constexpr std::wstring_view kUiaActivityId = L"Dorvex.Dictation";

class UiaAnnouncer {
 public:
  using HostProviderFromHwnd = HRESULT(WINAPI*)(HWND, IRawElementProviderSimple**);
  using RaiseNotificationEvent = HRESULT(WINAPI*)(IRawElementProviderSimple*, int kind,
                                                  int processing, BSTR text, BSTR activity);

  // The system's functions, from uiautomationcore.dll in the system folder.
  static UiaAnnouncer from_system();
  // Given functions (a test's stand-in); either may be null: nothing is said then.
  UiaAnnouncer(HostProviderFromHwnd host_provider, RaiseNotificationEvent raise) noexcept
      : host_provider_(host_provider), raise_(raise) {}
  UiaAnnouncer(UiaAnnouncer&& other) noexcept;
  UiaAnnouncer& operator=(UiaAnnouncer&& other) noexcept;
  UiaAnnouncer(const UiaAnnouncer&) = delete;
  UiaAnnouncer& operator=(const UiaAnnouncer&) = delete;
  ~UiaAnnouncer();

  bool available() const noexcept { return host_provider_ != nullptr && raise_ != nullptr; }
  // Says `text` for `window`, once: with everything else queued, or ahead of it when `urgent`.
  // Nothing without the system's support; fails with UI Automation's code.
  Status announce(HWND window, std::string_view text, bool urgent) const;

 private:
  HMODULE module_ = nullptr;
  HostProviderFromHwnd host_provider_ = nullptr;
  RaiseNotificationEvent raise_ = nullptr;
};

}  // namespace dorvex
