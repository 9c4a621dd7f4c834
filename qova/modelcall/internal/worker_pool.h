// The worker threads that model calls run on.
#ifndef QOVA_MODELCALL_INTERNAL_WORKER_POOL_H_
#define QOVA_MODELCALL_INTERNAL_WORKER_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qova::modelcall::internal {

// A pool that makes no task wait for another one while it has fewer than `max_threads` threads:
// when no worker is idle, a new one is started. At `max_threads`, tasks wait in line for the
// next free worker, so however many calls a host keeps open, the plug-in's threads stay bounded.
// Workers that stay idle for a while end. A pool must live as long as its workers (the model
// calls' pool lives until the process ends).
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads) : max_threads_(max_threads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker: an idle one, a new one, or (at the limit) the next one free.
  void Submit(std::function<void()> task);

 private:
  static constexpr std::chrono::seconds kIdleTimeout{60};

  void Work();

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::size_t idle_ = 0;                     // guarded by mu_
  std::size_t threads_ = 0;                  // guarded by mu_
};

}  // namespace qova::modelcall::internal

#endif  // QOVA_MODELCALL_INTERNAL_WORKER_POOL_H_
