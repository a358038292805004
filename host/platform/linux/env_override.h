#pragma once
// An environment variable set for a while and then put back as it was (or removed again), for
// libraries that take a setting only from the environment, only while they start, when the
// processes started later must not inherit it.
#include <optional>
#include <string>

namespace dorvex {

class EnvOverride {
 public:
  EnvOverride() = default;
  // Sets `name` to `value`. Construct before the process starts threads: adding a variable may
  // move the environment's array under another thread's getenv.
  EnvOverride(std::string name, const std::string& value);
  ~EnvOverride() { restore(); }
  EnvOverride(EnvOverride&& other) noexcept;
  EnvOverride& operator=(EnvOverride&& other) noexcept;
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

  // Puts back the earlier value, or removes the variable if it had none. Once only.
  void restore();

 private:
  std::string name_;
  std::optional<std::string> earlier_;
  bool active_ = false;
};

}  // namespace dorvex
