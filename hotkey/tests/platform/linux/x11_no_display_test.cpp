// Without an X display the hook says so once and the client goes on without the hotkey.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/emit_only_host.h"
#include "hotkey/hook_core.h"
#include "hotkey/keyboard_hook.h"

namespace dorvex {
namespace {

class CountingHost : public EmitOnlyHost {
 public:
  int emissions = 0;
  Status emit(std::string_view, std::string_view) override {
    ++emissions;
    return {};
  }
};

TEST(X11HookWithoutDisplay, SaysItFailedAndInstallsNothing) {
  ASSERT_EQ(setenv("DISPLAY", "", 1), 0);
  auto host = std::make_shared<CountingHost>();
  ::testing::internal::CaptureStderr();
  install_keyboard_hook(AppHandle(host));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Dorvex] Failed to install keyboard hook\n");
  EXPECT_EQ(hook_handle.load(), nullptr);
  // The handle is kept all the same.
  ASSERT_NE(hook_app_handle.get(), nullptr);
  EXPECT_EQ(hook_app_handle.get()->operator->(), host.get());
}

}  // namespace
}  // namespace dorvex
