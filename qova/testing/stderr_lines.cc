/*
 * Collects lines through a callback and lets a test search them or wait for more. The callback
 * appends under mu_ and wakes the waiters, and the readers take the same mutex.
 */
#include "qova/testing/stderr_lines.h"

namespace qova::testing {

std::function<void(std::string_view)> StderrLines::Hook() {
  // Captures this, so the object must outlive each copy of the callback.
  return [this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  };
}

bool StderrLines::WaitFor(const std::string& needle, int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before the first wait, so lines that came earlier count too. wait_for
  // holds mu_ whenever it calls CountLocked.
  return cv_.wait_for(lock, timeout, [&] { return CountLocked(needle) >= n; });
}

int StderrLines::Count(const std::string& needle) {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLocked(needle);
}

std::vector<std::string> StderrLines::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> StderrLines::Reports() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find("Sanitizer") != std::string::npos || l.find("runtime error:") != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

int StderrLines::CountLocked(const std::string& needle) {
  int n = 0;
  // Adds 1 per matching line, however often needle occurs in it.
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace qova::testing
