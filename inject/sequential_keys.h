#pragma once
// Key events for an input facility that answers each call later, such as a desktop portal: it may
// handle calls that arrive close together in any order (GNOME's and KDE's portals do), so each
// event goes out only once the previous one has been answered. A refused event ends the chord:
// what is still queued is dropped and every key it pressed is released, so no key stays down in
// the user's application.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace dorvex::inject {

class SequentialKeys {
 public:
  using Answer = std::function<void(bool accepted)>;
  // Sends one key event. `answer` runs exactly once, later, on the same thread's loop; the sender
  // bounds the wait (a silent facility counts as a refusal).
  using SendOne = std::function<void(std::uint32_t key, bool down, Answer answer)>;

  explicit SequentialKeys(SendOne send) : send_(std::move(send)) {}
  SequentialKeys(const SequentialKeys&) = delete;
  SequentialKeys& operator=(const SequentialKeys&) = delete;
  ~SequentialKeys() { *alive_ = nullptr; }

  // Queues one event; false (and nothing queued) while a refused chord is still being released.
  bool push(std::uint32_t key, bool down);
  // Drops what is queued and releases every key pressed (a chord given up).
  void abandon();
  // Nothing queued, nothing waiting for an answer.
  bool idle() const { return !in_flight_ && queue_.empty(); }
  // Keys that may be down: pressed (or being pressed) and not yet released with an answer.
  const std::vector<std::uint32_t>& held() const { return held_; }

 private:
  struct Event {
    std::uint32_t key;
    bool down;
  };
  void pump();
  void answered(Event event, bool accepted);
  void release_all();

  SendOne send_;
  std::deque<Event> queue_;
  std::vector<std::uint32_t> held_;
  bool in_flight_ = false;
  bool releasing_ = false;  // after a refusal, until its releases are answered
  std::shared_ptr<SequentialKeys*> alive_ = std::make_shared<SequentialKeys*>(this);
};

}  // namespace dorvex::inject
