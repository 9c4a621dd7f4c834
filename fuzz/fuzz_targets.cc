/*
 * Lists the fuzz targets and runs one body on raw bytes, turning what it throws into a printed
 * message and an abort.
 */
#include "fuzz/fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace qova::fuzz {

std::span<const Target> Targets() {
  static constexpr Target kTargets[] = {
      {"json_decode_fuzz", JsonDecodeOne},
      {"json_differential_fuzz", JsonDifferentialOne},
      {"response_fuzz", ResponseOne},
      {"number_fuzz", NumberOne},
      {"value_fuzz", ValueOne},
      {"exec_fuzz", ExecOne},
  };
  // The span stays valid because the table has static storage.
  return kTargets;
}

int RunOrAbort(void (*run)(std::string_view), const std::uint8_t* data, std::size_t size) {
  try {
    run(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Broken& e) {
    // Broken is itself a std::exception, so this handler must come first.
    std::fprintf(stderr, "invariant broken: %s\n", e.what());
    std::abort();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
    std::abort();
  }
  return 0;
}

}  // namespace qova::fuzz
