#include "host/platform/linux/env_override.h"

#include <cstdlib>
#include <utility>

namespace dorvex {

EnvOverride::EnvOverride(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* earlier = std::getenv(name_.c_str())) earlier_ = earlier;
  active_ = setenv(name_.c_str(), value.c_str(), 1) == 0;
}

EnvOverride::EnvOverride(EnvOverride&& other) noexcept
    : name_(std::move(other.name_)),
      earlier_(std::move(other.earlier_)),
      active_(std::exchange(other.active_, false)) {}

EnvOverride& EnvOverride::operator=(EnvOverride&& other) noexcept {
  if (this != &other) {
    restore();
    name_ = std::move(other.name_);
    earlier_ = std::move(other.earlier_);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

void EnvOverride::restore() {
  if (!active_) return;
  active_ = false;
  // Putting back a value that was there replaces it in place; removing one shifts the entries in
  // place: neither moves the array, so both are safe once other threads run.
  if (earlier_)
    setenv(name_.c_str(), earlier_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace dorvex
