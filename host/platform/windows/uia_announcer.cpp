/*
 * Speaks text by calling two UI Automation functions looked up at run time, so the program starts
 * even where the library or its exports are absent. from_system makes an object that owns the
 * loaded module; moves hand that ownership over and the destructor unloads it. announce gets a
 * provider for the window, raises the notification and releases what it took.
 */
#include "host/platform/windows/uia_announcer.h"

#include <oleauto.h>
#include <unknwn.h>

#include <string>
#include <utility>

#include "common/platform/windows/wide_text.h"

namespace dorvex {

UiaAnnouncer UiaAnnouncer::from_system() {
  // Only the system folder's copy: never one planted beside the program.
  HMODULE module = LoadLibraryExW(L"uiautomationcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return UiaAnnouncer(nullptr, nullptr);
  // GetProcAddress answers a generic function pointer; these are the published signatures.
  auto host_provider = reinterpret_cast<HostProviderFromHwnd>(
      reinterpret_cast<void*>(GetProcAddress(module, "UiaHostProviderFromHwnd")));
  auto raise = reinterpret_cast<RaiseNotificationEvent>(
      reinterpret_cast<void*>(GetProcAddress(module, "UiaRaiseNotificationEvent")));
  UiaAnnouncer announcer(host_provider, raise);
  // Set after construction, as the public constructor leaves module_ null: an object given its
  // functions has no library to free.
  announcer.module_ = module;
  return announcer;
}

UiaAnnouncer::UiaAnnouncer(UiaAnnouncer&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)),
      host_provider_(std::exchange(other.host_provider_, nullptr)),
      raise_(std::exchange(other.raise_, nullptr)) {}

UiaAnnouncer& UiaAnnouncer::operator=(UiaAnnouncer&& other) noexcept {
  if (this != &other) {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = std::exchange(other.module_, nullptr);
    host_provider_ = std::exchange(other.host_provider_, nullptr);
    raise_ = std::exchange(other.raise_, nullptr);
  }
  return *this;
}

UiaAnnouncer::~UiaAnnouncer() {
  if (module_ != nullptr) FreeLibrary(module_);
}

Status UiaAnnouncer::announce(HWND window, std::string_view text, bool urgent) const {
  // Having nothing to say, or no way to say it, counts as success.
  if (!available() || window == nullptr || text.empty()) return {};
  IRawElementProviderSimple* provider = nullptr;
  HRESULT result = host_provider_(window, &provider);
  if (FAILED(result) || provider == nullptr)
    return fail("no UI Automation provider for the window (" + std::to_string(result) + ")");
  const std::wstring wide = wide_text(text);
  // A BSTR carries its length in front of the text, so a plain wide string cannot be passed
  // instead.
  BSTR said = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  BSTR activity =
      SysAllocStringLen(kUiaActivityId.data(), static_cast<UINT>(kUiaActivityId.size()));
  result = raise_(provider, kUiaNotificationKindOther,
                  urgent ? kUiaProcessingImportantAll : kUiaProcessingAll, said, activity);
  // Freed before result is checked, so the failure path frees both strings too.
  SysFreeString(activity);
  SysFreeString(said);
  // Every COM interface starts with IUnknown's three methods.
  reinterpret_cast<IUnknown*>(provider)->Release();
  if (FAILED(result))
    return fail("UI Automation did not take the notification (" + std::to_string(result) + ")");
  return {};
}

}  // namespace dorvex
