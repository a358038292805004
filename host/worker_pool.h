#pragma once
// A few threads for work the main thread must not wait for.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dorvex {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  // Lets the queued tasks finish, then joins the threads.
  ~WorkerPool();
  // Runs `task` on one of the threads; tasks in flight do not wait for each other.
  void submit(std::function<void()> task);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dorvex
