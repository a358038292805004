// What the client sets for its WebKit processes at start, and what the programs it opens get
// instead, for users who had set the same variables and users who had not. No display needed.
#include "host/platform/linux/startup_environment.h"

#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace dorvex {
namespace {

using Env = std::map<std::string, std::string>;

// The client's environment after the plan, and an opened program's after its changes.
Env apply(Env env, const std::vector<EnvChange>& changes) {
  for (const auto& change : changes) {
    if (change.value)
      env[change.name] = *change.value;
    else
      env.erase(change.name);
  }
  return env;
}

StartupPlan plan_for(const Env& user, bool software_rendering) {
  return plan_startup_environment(software_rendering, [&user](const char* name) -> const char* {
    auto found = user.find(name);
    return found == user.end() ? nullptr : found->second.c_str();
  });
}

TEST(StartupEnvironment, WebKitGetsTheClientsSettingsAndOpenedProgramsTheUsers) {
  const struct {
    const char* what;
    Env user;
    bool software_rendering;
    Env client;  // the variables below as the client's WebKit processes inherit them
  } rows[] = {
      {"nothing set, GPU",
       {{"HOME", "/home/u"}},
       false,
       {{"HOME", "/home/u"}, {"JSC_useJIT", "0"}}},
      {"nothing set, no GPU", {}, true, {{"JSC_useJIT", "0"}, {"GDK_GL", "disable"}}},
      {"the user's JIT setting stays",
       {{"JSC_useJIT", "1"}},
       true,
       {{"JSC_useJIT", "1"}, {"GDK_GL", "disable"}}},
      {"an empty value is the user's too", {{"JSC_useJIT", ""}}, false, {{"JSC_useJIT", ""}}},
      // Without a GPU GTK's GL goes whatever the user chose; a browser gets the choice back.
      {"the user's GL choice, no GPU",
       {{"GDK_GL", "always"}},
       true,
       {{"JSC_useJIT", "0"}, {"GDK_GL", "disable"}}},
      {"the user's GL choice, GPU",
       {{"GDK_GL", "always"}},
       false,
       {{"JSC_useJIT", "0"}, {"GDK_GL", "always"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const StartupPlan plan = plan_for(row.user, row.software_rendering);
    EXPECT_EQ(plan.environment.software_rendering, row.software_rendering);
    for (const auto& change : plan.to_set) EXPECT_TRUE(change.value) << change.name;
    const Env client = apply(row.user, plan.to_set);
    EXPECT_EQ(client, row.client);
    EXPECT_EQ(apply(client, plan.environment.for_opened_programs), row.user);
  }
}

// This process as the client starts: the plan applied, and without a GPU no EGL driver for this
// process, though the user's variable, back as it was, names one for WebKit's processes.
TEST(StartupEnvironment, PrepareSetsTheVariablesAndKeepsEglOutOfThisProcess) {
  const char* mesa = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
  unsetenv("JSC_useJIT");
  unsetenv("GDK_GL");
  setenv("__EGL_VENDOR_LIBRARY_FILENAMES", mesa, 1);
  const StartupEnvironment environment = prepare_startup_environment();
  const bool software = !gpu_render_node_present();
  EXPECT_EQ(environment.software_rendering, software);
  EXPECT_STREQ(std::getenv("JSC_useJIT"), "0");
  EXPECT_STREQ(std::getenv("GDK_GL"), software ? "disable" : nullptr);
  EXPECT_STREQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), mesa);
  EXPECT_EQ(apply({{"JSC_useJIT", "0"}, {"GDK_GL", "disable"}}, environment.for_opened_programs),
            Env{});
  const char* drivers = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (software)
    EXPECT_TRUE(!drivers || !*drivers) << drivers;
  else
    EXPECT_TRUE(drivers && *drivers);
}

}  // namespace
}  // namespace dorvex
