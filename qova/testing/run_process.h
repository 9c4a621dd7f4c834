// Runs a program to its end with exactly the given environment and collects its output.
#ifndef QOVA_TESTING_RUN_PROCESS_H_
#define QOVA_TESTING_RUN_PROCESS_H_

#include <string>
#include <vector>

namespace qova::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string stdout_text;
  std::string stderr_text;
};

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& env,
                         const std::vector<std::string>& args = {});

}  // namespace qova::testing

#endif  // QOVA_TESTING_RUN_PROCESS_H_
