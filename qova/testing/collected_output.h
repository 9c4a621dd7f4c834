// What a host's stdio relay handed to a callback (LaunchOptions::on_stdout or on_stderr), kept
// whole so a test can wait for it and compare it.
#ifndef QOVA_TESTING_COLLECTED_OUTPUT_H_
#define QOVA_TESTING_COLLECTED_OUTPUT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qova::testing {

class CollectedOutput {
 public:
  // The callback to hand the launcher; the collector must outlive the plug-in.
  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view data) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(data);
      cv_.notify_all();
    };
  }
  // Waits until at least `n` bytes have arrived; false after `timeout`.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.size() >= n; });
  }
  // Waits until `needle` has arrived; false after `timeout`.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace qova::testing

#endif  // QOVA_TESTING_COLLECTED_OUTPUT_H_
