// Replays every seed and every saved crash input of the fuzz targets through the targets' own
// bodies, so that ordinary test runs keep what fuzzing found fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "qova/testing/files.h"

namespace qova::fuzz {

// Names the target in test output instead of dumping its bytes.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputsOf(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* folder : {"seeds", "regressions"}) {
    const fs::path dir = fs::path(QOVA_FUZZ_DIR) / folder / target;
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryInputKeepsTheInvariants) {
  const Target& target = GetParam();
  const std::vector<fs::path> inputs = InputsOf(target.name);
  // Every target ships seeds; none at all means the folder moved.
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << target.name;
  for (const fs::path& file : inputs) {
    SCOPED_TRACE(file.string());
    try {
      target.run(testing::ReadFile(file));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// The empty input and a few bytes of every value run through every target as well.
TEST_P(FuzzReplay, ShortInputs) {
  const Target& target = GetParam();
  std::vector<std::string> inputs = {""};
  for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
  for (const std::string& input : inputs) {
    try {
      target.run(input);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "byte " << (input.empty() ? -1 : static_cast<unsigned char>(input[0]))
                    << ": " << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::ValuesIn(Targets().begin(), Targets().end()),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace qova::fuzz
