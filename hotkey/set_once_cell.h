#pragma once
// A cell that takes one value for the life of the process; later values are dropped. Readers on
// any thread see either nothing or the complete value, without a lock.
#include <atomic>
#include <optional>
#include <utility>

namespace dorvex {

template <typename T>
class SetOnceCell {
 public:
  // Stores `value` when the cell is empty; returns false (dropping `value`) when it already
  // holds one or another thread is storing one.
  bool set(T value) {
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting)) return false;
    value_.emplace(std::move(value));
    state_.store(kFull);
    return true;
  }

  // The stored value, or null while the cell is empty.
  const T* get() const noexcept { return state_.load() == kFull ? &*value_ : nullptr; }

  // Empties the cell. Only for tests: nothing may read the cell meanwhile.
  void clear_for_tests() {
    state_.store(kWriting);
    value_.reset();
    state_.store(kEmpty);
  }

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kWriting = 1;
  static constexpr int kFull = 2;
  std::atomic<int> state_{kEmpty};
  std::optional<T> value_;
};

}  // namespace dorvex
