// Level: a signed 32-bit log threshold, shared by the logger and the model binding.
#ifndef QOVA_LOGGING_LEVEL_H_
#define QOVA_LOGGING_LEVEL_H_

#include <cstdint>

namespace qova::logging {

enum class Level : std::int32_t {
  NoLevel = 0,  // no level given: the logger's default threshold, Info
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
  Off = 6,  // as a threshold: nothing passes
};

}  // namespace qova::logging

#endif  // QOVA_LOGGING_LEVEL_H_
