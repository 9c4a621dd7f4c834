// libFuzzer entry: the fast JSON reading against the exact one (see fuzz_targets.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qova::fuzz::RunOrAbort(qova::fuzz::JsonDifferentialOne, data, size);
}
