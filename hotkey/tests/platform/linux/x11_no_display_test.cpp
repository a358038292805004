// Without an X display the hook says so once and the client goes on without the hotkey.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/emit_only_host.h"
#include "hotkey/platform/linux/x11_keyboard_hook.h"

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
  EXPECT_EQ(install_x11_keyboard_hook(AppHandle(host), connect_x11("")), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Dorvex] Failed to install keyboard hook\n");
  EXPECT_EQ(host->emissions, 0);
}

}  // namespace
}  // namespace dorvex
