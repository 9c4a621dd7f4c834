// The plug-in's standard-error lines as the host passes them on, with a way to wait for a line
// and to find sanitizer reports (a plug-in built with a sanitizer prints them there and may
// still exit 0).
#ifndef QOVA_TESTING_STDERR_LINES_H_
#define QOVA_TESTING_STDERR_LINES_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qova::testing {

class StderrLines {
 public:
  // The host's line callback (LaunchOptions::on_stderr_line) that collects into this.
  std::function<void(std::string_view)> Hook();
  // Waits until a line containing `needle` has arrived (the n-th such line, counting from 1).
  bool WaitFor(const std::string& needle, int n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many lines contain `needle`.
  int Count(const std::string& needle);
  std::vector<std::string> Lines();
  // Lines that a sanitizer wrote.
  std::vector<std::string> Reports();

 private:
  int CountLocked(const std::string& needle);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qova::testing

#endif  // QOVA_TESTING_STDERR_LINES_H_
