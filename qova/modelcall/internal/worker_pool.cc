#include "qova/modelcall/internal/worker_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace qova::modelcall::internal {

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  tasks_.push_back(std::move(task));
  if (tasks_.size() <= idle_) {
    // Woken after the lock is released, the worker need not wait for it again at once.
    lock.unlock();
    cv_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // a busy worker takes it when it is done
  try {
    std::thread([this] { Work(); }).detach();
    ++threads_;
  } catch (const std::system_error&) {
    // No thread could be made. A busy worker will take the task when it is done; with no
    // worker at all, run it here rather than never.
    if (threads_ == 0) {
      std::function<void()> t = std::move(tasks_.back());
      tasks_.pop_back();
      lock.unlock();
      t();
    }
  }
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = cv_.wait_for(lock, kIdleTimeout, [this] { return !tasks_.empty(); });
    --idle_;
    if (!got) {
      --threads_;
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
  }
}

}  // namespace qova::modelcall::internal
