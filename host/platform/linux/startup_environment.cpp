#include "host/platform/linux/startup_environment.h"

#include <EGL/egl.h>

#include <cstdlib>
#include <filesystem>

namespace dorvex {
namespace {

struct Setting {
  const char* name;
  const char* value;
  bool without_gpu_only;  // set only where the machine has no GPU render node
  bool user_value_wins;   // a value the user set stays as it is
};

constexpr Setting kSettings[] = {
    // JavaScriptCore's JIT keeps code and memory that grow with every dictation, for two small
    // pages whose scripts run a few times a second.
    {"JSC_useJIT", "0", false, true},
    // Without a GPU nothing in the client's process draws with GL: GTK need not load Mesa's GLX
    // driver, and with it the compiler the driver links, to choose its visuals.
    {"GDK_GL", "disable", true, false},
};

constexpr const char* kEglVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";

// WebKit would load Mesa's EGL driver and its compiler into the client's process too, though only
// the web process paints. The EGL dispatcher reads its list of drivers once, on first use: read
// while the list is empty, it keeps EGL out of this process for good, and the variable goes back
// at once, so WebKit's own processes, which need EGL, inherit the user's value.
void keep_egl_drivers_out_of_this_process() {
  const char* users = std::getenv(kEglVendors);
  const std::optional<std::string> saved = users ? std::optional<std::string>(users) : std::nullopt;
  setenv(kEglVendors, "", 1);
  (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (saved)
    setenv(kEglVendors, saved->c_str(), 1);
  else
    unsetenv(kEglVendors);
}

}  // namespace

StartupPlan plan_startup_environment(bool software_rendering, const EnvLookup& user) {
  StartupPlan plan;
  plan.environment.software_rendering = software_rendering;
  for (const Setting& setting : kSettings) {
    if (setting.without_gpu_only && !software_rendering) continue;
    const char* users = user(setting.name);
    if (users && setting.user_value_wins) continue;
    plan.to_set.push_back({setting.name, setting.value});
    plan.environment.for_opened_programs.push_back(
        {setting.name, users ? std::optional<std::string>(users) : std::nullopt});
  }
  return plan;
}

bool gpu_render_node_present() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

StartupEnvironment prepare_startup_environment() {
  const bool software_rendering = !gpu_render_node_present();
  if (software_rendering) keep_egl_drivers_out_of_this_process();
  StartupPlan plan = plan_startup_environment(software_rendering,
                                              [](const char* name) { return std::getenv(name); });
  for (const EnvChange& change : plan.to_set) setenv(change.name.c_str(), change.value->c_str(), 1);
  return std::move(plan.environment);
}

}  // namespace dorvex
