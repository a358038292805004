#include "inject/sequential_keys.h"

#include <algorithm>
#include <utility>

namespace dorvex::inject {

bool SequentialKeys::push(std::uint32_t key, bool down) {
  if (releasing_) return false;
  queue_.push_back({key, down});
  pump();
  return true;
}

void SequentialKeys::abandon() {
  if (releasing_) return;
  queue_.clear();
  release_all();
}

void SequentialKeys::release_all() {
  releasing_ = true;
  // Newest first, as a hand lets go; a release of a key that never went down is harmless.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) queue_.push_back({*it, false});
  if (queue_.empty()) releasing_ = false;
  pump();
}

void SequentialKeys::pump() {
  if (in_flight_ || queue_.empty()) return;
  const Event event = queue_.front();
  queue_.pop_front();
  in_flight_ = true;
  // A press may land even when its answer is lost: it counts as held from now on.
  if (event.down && std::find(held_.begin(), held_.end(), event.key) == held_.end())
    held_.push_back(event.key);
  send_(event.key, event.down, [alive = std::weak_ptr<SequentialKeys*>(alive_), event](bool ok) {
    if (auto self = alive.lock(); self && *self) (*self)->answered(event, ok);
  });
}

void SequentialKeys::answered(Event event, bool accepted) {
  in_flight_ = false;
  if (!event.down && accepted) std::erase(held_, event.key);
  if (!accepted) {
    if (!releasing_) {
      queue_.clear();
      return release_all();
    }
    // A release refused while letting go: tried once, not again and again.
    std::erase(held_, event.key);
  }
  if (releasing_ && queue_.empty()) {
    releasing_ = false;
    held_.clear();
  }
  pump();
}

}  // namespace dorvex::inject
