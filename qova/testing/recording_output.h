// A log output that keeps what loggers write, for tests (and fuzz targets) that check records.
#ifndef QOVA_TESTING_RECORDING_OUTPUT_H_
#define QOVA_TESTING_RECORDING_OUTPUT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qova/logging/logger.h"

namespace qova::testing {

// Keeps every Write as one record. Safe to write from several threads and read meanwhile.
class RecordingOutput : public logging::Output {
 public:
  bool Write(std::string_view data) override;

  // Every record, in the order written.
  std::vector<std::string> Records() const;
  // The records one after the other (a logger's records end in "\n").
  std::string Text() const;
  std::size_t Count() const;
  // The last record, or "" when there is none.
  std::string Last() const;
  // Waits (a bounded while) until the text contains `needle`.
  bool WaitFor(const std::string& needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Forgets what was written so far.
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> records_;
};

}  // namespace qova::testing

#endif  // QOVA_TESTING_RECORDING_OUTPUT_H_
