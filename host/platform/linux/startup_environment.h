#pragma once
// The client's environment, settled once at the top of main before any thread exists: whether the
// machine has a GPU, and the variables WebKit's processes read when they start (they inherit the
// client's environment). Nothing is changed back later; programs the client opens get the user's
// values through their launch instead.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dorvex {

// A variable to set for another program, or to remove (no value).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvChange&) const = default;
};

struct StartupEnvironment {
  // No GPU render node: the views paint without WebKit's GL compositing.
  bool software_rendering = false;
  // What a program the client opens gets instead of the client's environment: each variable the
  // client set, removed or put back to the user's value.
  std::vector<EnvChange> for_opened_programs;
};

// Answers a variable's value in the user's environment, or null when it is unset.
using EnvLookup = std::function<const char*(const char* name)>;

// What prepare_startup_environment does, apart from the machine: the variables to set (each with
// a value) and the environment it then returns.
struct StartupPlan {
  std::vector<EnvChange> to_set;
  StartupEnvironment environment;
};
StartupPlan plan_startup_environment(bool software_rendering, const EnvLookup& user);

// True when /dev/dri has a GPU render node.
bool gpu_render_node_present();

// Call first in main, before gtk_init and before any thread exists: probes the GPU once, keeps
// the GL drivers out of this process where there is none, and sets what the client's WebKit
// processes need.
StartupEnvironment prepare_startup_environment();

}  // namespace dorvex
