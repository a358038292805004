// Our WebView2 declarations against the public ABI: the slot of a method is where the runtime's
// vtable has it, so a method declared out of order calls the wrong function. The expected slots
// are the ones the published interface definitions give (IUnknown's three slots first).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/platform/windows/webview2_abi.h"

namespace {

using namespace dorvex::webview2;

// g++ (Itanium ABI, mingw included) stores a pointer to a virtual member function as one plus
// the byte offset of its vtable slot.
template <typename Method>
std::size_t slot_of(Method method) {
  // The two words such a pointer is made of. For a virtual function ptr holds the vtable offset
  // plus one; adjust is the correction to the object pointer, which says nothing about the slot
  // and is left unread. Copying the bytes with memcpy reads them without breaking the aliasing
  // rules.
  struct {
    std::uintptr_t ptr;
    std::ptrdiff_t adjust;
  } raw;
  // Stops the build on a compiler with another layout. Microsoft's, for one, uses a single pointer
  // for a class with single inheritance, and the arithmetic below would then be meaningless.
  static_assert(sizeof(method) == sizeof(raw));
  std::memcpy(&raw, &method, sizeof(raw));
  // The tag tells a virtual function from a plain one: slot offsets are multiples of the pointer
  // size, so a virtual one leaves remainder 1. EXPECT is used because an ASSERT cannot return from
  // a function that has a result; after a failure the number below is still returned and compared.
  EXPECT_EQ(raw.ptr % sizeof(void*), 1u) << "not a virtual function";
  // With 8-byte pointers a raw value of 41 gives (41 - 1) / 8 = 5, the slot expected of Navigate.
  return (raw.ptr - 1) / sizeof(void*);
}

// One row of the comparison between our header and the published interface.
struct Slot {
  // Used for the failure message alone, so it may carry a note such as the method count.
  std::string method;
  // Computed from our declarations by slot_of, so it moves when a method is added, dropped or
  // reordered above it.
  std::size_t declared;
  // Written out by hand. Taking it from the header as well would make the two sides agree whatever
  // the header says.
  std::size_t published;
};

TEST(WebView2Abi, SlotsMatchThePublishedInterfaces) {
  // A last slot catches a method missing or added anywhere before it: ICoreWebView2 has 58 methods
  // after IUnknown's three, so its last one is at 3 + 58 - 1 = 60. Two methods swapped in the
  // middle leave that number alone, which is why the methods the host calls have rows of their
  // own. Controller2 continues the controller's table: the inherited 23 methods take slots 3 to
  // 25, its own start at 26, and the setter is the second of them, at 27.
  const Slot slots[] = {
      // The last slot of each interface gives its size: 3 + its own method count.
      {"ICoreWebView2::remove_WindowCloseRequested (58 methods)",
       slot_of(&ICoreWebView2::remove_WindowCloseRequested), 3 + 58 - 1},
      {"ICoreWebView2Controller::get_CoreWebView2 (23 methods)",
       slot_of(&ICoreWebView2Controller::get_CoreWebView2), 3 + 23 - 1},
      {"ICoreWebView2Settings::put_IsBuiltInErrorPageEnabled (18 methods)",
       slot_of(&ICoreWebView2Settings::put_IsBuiltInErrorPageEnabled), 3 + 18 - 1},
      {"ICoreWebView2Environment::remove_NewBrowserVersionAvailable (5 methods)",
       slot_of(&ICoreWebView2Environment::remove_NewBrowserVersionAvailable), 3 + 5 - 1},
      {"ICoreWebView2EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount (8 methods)",
       slot_of(&ICoreWebView2EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount),
       3 + 8 - 1},
      {"ICoreWebView2Controller2::put_DefaultBackgroundColor (after the controller's 23)",
       slot_of(&ICoreWebView2Controller2::put_DefaultBackgroundColor), 3 + 23 + 1},
      {"ICoreWebView2NavigationStartingEventArgs::get_NavigationId (7 methods)",
       slot_of(&ICoreWebView2NavigationStartingEventArgs::get_NavigationId), 3 + 7 - 1},
      {"ICoreWebView2NewWindowRequestedEventArgs::get_WindowFeatures (8 methods)",
       slot_of(&ICoreWebView2NewWindowRequestedEventArgs::get_WindowFeatures), 3 + 8 - 1},
      {"ICoreWebView2PermissionRequestedEventArgs::GetDeferral (6 methods)",
       slot_of(&ICoreWebView2PermissionRequestedEventArgs::GetDeferral), 3 + 6 - 1},
      {"ICoreWebView2WebResourceRequestedEventArgs::get_ResourceContext (5 methods)",
       slot_of(&ICoreWebView2WebResourceRequestedEventArgs::get_ResourceContext), 3 + 5 - 1},
      {"ICoreWebView2WebResourceResponse::put_ReasonPhrase (7 methods)",
       slot_of(&ICoreWebView2WebResourceResponse::put_ReasonPhrase), 3 + 7 - 1},
      {"ICoreWebView2WebResourceRequest::get_Headers (7 methods)",
       slot_of(&ICoreWebView2WebResourceRequest::get_Headers), 3 + 7 - 1},
      {"ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString (3 methods)",
       slot_of(&ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString), 3 + 3 - 1},

      // Slots in the middle that the host calls.
      {"ICoreWebView2::Navigate", slot_of(&ICoreWebView2::Navigate), 5},
      {"ICoreWebView2::add_NavigationStarting", slot_of(&ICoreWebView2::add_NavigationStarting), 7},
      {"ICoreWebView2::add_PermissionRequested", slot_of(&ICoreWebView2::add_PermissionRequested),
       23},
      {"ICoreWebView2::AddScriptToExecuteOnDocumentCreated",
       slot_of(&ICoreWebView2::AddScriptToExecuteOnDocumentCreated), 27},
      {"ICoreWebView2::PostWebMessageAsJson", slot_of(&ICoreWebView2::PostWebMessageAsJson), 32},
      {"ICoreWebView2::add_WebMessageReceived", slot_of(&ICoreWebView2::add_WebMessageReceived),
       34},
      {"ICoreWebView2::add_NewWindowRequested", slot_of(&ICoreWebView2::add_NewWindowRequested),
       44},
      {"ICoreWebView2::OpenDevToolsWindow", slot_of(&ICoreWebView2::OpenDevToolsWindow), 51},
      {"ICoreWebView2::add_WebResourceRequested", slot_of(&ICoreWebView2::add_WebResourceRequested),
       55},
      {"ICoreWebView2::AddWebResourceRequestedFilter",
       slot_of(&ICoreWebView2::AddWebResourceRequestedFilter), 57},
      {"ICoreWebView2Controller::put_IsVisible", slot_of(&ICoreWebView2Controller::put_IsVisible),
       4},
      {"ICoreWebView2Controller::put_Bounds", slot_of(&ICoreWebView2Controller::put_Bounds), 6},
      {"ICoreWebView2Controller::Close", slot_of(&ICoreWebView2Controller::Close), 24},
      {"ICoreWebView2Settings::put_AreDevToolsEnabled",
       slot_of(&ICoreWebView2Settings::put_AreDevToolsEnabled), 12},
      {"ICoreWebView2Settings::put_AreDefaultContextMenusEnabled",
       slot_of(&ICoreWebView2Settings::put_AreDefaultContextMenusEnabled), 14},
      {"ICoreWebView2Settings::put_IsZoomControlEnabled",
       slot_of(&ICoreWebView2Settings::put_IsZoomControlEnabled), 18},
      {"ICoreWebView2Environment::CreateWebResourceResponse",
       slot_of(&ICoreWebView2Environment::CreateWebResourceResponse), 4},
      {"ICoreWebView2NavigationStartingEventArgs::put_Cancel",
       slot_of(&ICoreWebView2NavigationStartingEventArgs::put_Cancel), 8},
      {"ICoreWebView2NewWindowRequestedEventArgs::put_Handled",
       slot_of(&ICoreWebView2NewWindowRequestedEventArgs::put_Handled), 6},
      {"ICoreWebView2PermissionRequestedEventArgs::put_State",
       slot_of(&ICoreWebView2PermissionRequestedEventArgs::put_State), 7},
      {"ICoreWebView2WebResourceRequestedEventArgs::put_Response",
       slot_of(&ICoreWebView2WebResourceRequestedEventArgs::put_Response), 5},
      {"a handler's Invoke", slot_of(&ICoreWebView2WebMessageReceivedEventHandler::Invoke), 3},
  };
  // EXPECT keeps the loop going, so one run lists every wrong slot, each by its method's name.
  for (const Slot& slot : slots) EXPECT_EQ(slot.declared, slot.published) << slot.method;
}

// COM finds an interface by its 128-bit id, not by its name, and these values cross into the
// runtime as bare bytes and integers. The compiler can therefore check none of them.
TEST(WebView2Abi, IdsAndValueTypesMatchThePublishedOnes) {
  // Spot checks of the ids the loader and the runtime compare: a typo here makes every
  // QueryInterface or handler lookup fail.
  const GUID webview = {
      0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  // The background colour setter lies beyond the base controller's table, so it is reached through
  // an interface pointer obtained with this id.
  const GUID controller2 = {
      0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
  // IsEqualGUID compares all 16 bytes, so a single wrong digit in either constant shows.
  EXPECT_TRUE(IsEqualGUID(kIidWebView, webview));
  EXPECT_TRUE(IsEqualGUID(kIidController2, controller2));
  // These types are handed over by value or filled through a pointer. Another size would change
  // how the arguments are passed, or have the runtime write past the variable.
  EXPECT_EQ(sizeof(EventToken), 8u);
  EXPECT_EQ(sizeof(Color), 4u);
  // The runtime sees the number and not our enumerator's name, so inserting an enumerator before
  // one of these would silently ask or answer something else.
  EXPECT_EQ(static_cast<int>(PermissionKind::microphone), 1);
  EXPECT_EQ(static_cast<int>(PermissionState::deny), 2);
}

}  // namespace
