/*
 * Keeps written records in one vector that the methods read or change under the same mutex,
 * handing out copies so that callers need no lock. Write wakes waiting threads after adding a
 * record, and WaitFor then searches the whole text again.
 */
#include "qova/testing/recording_output.h"

namespace qova::testing {

bool RecordingOutput::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.emplace_back(data);
  changed_.notify_all();
  return true;
}

std::vector<std::string> RecordingOutput::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::string RecordingOutput::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  for (const std::string& r : records_) text += r;
  return text;
}

std::size_t RecordingOutput::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

std::string RecordingOutput::Last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.empty() ? std::string() : records_.back();
}

bool RecordingOutput::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    // Records are joined first so that a needle split between two writes is found: "ab" then "cd"
    // matches "bc".
    std::string text;
    for (const std::string& r : records_) text += r;
    return text.find(needle) != std::string::npos;
  });
}

void RecordingOutput::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

}  // namespace qova::testing
