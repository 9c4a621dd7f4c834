// qova-call's load mode (--repeat N --concurrency C --processes P): N calls from C callers
// through a supervised pool of P processes, a progress bar on a terminal, and a summary.
#ifndef QOVA_TOOLS_QOVA_CALL_LOAD_H_
#define QOVA_TOOLS_QOVA_CALL_LOAD_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/qova_call/calls.h"

namespace qova_call {

int RunLoad(const Session& s);

// The progress line, "[####....] 120/1000  3456.7 calls/s", within `columns - 1` characters so
// that it never wraps (a line that fills the last column may): the bar shrinks first, then goes,
// then the text is cut.
std::string ProgressBar(std::int64_t done, std::int64_t total, double qps, size_t columns);

}  // namespace qova_call

#endif  // QOVA_TOOLS_QOVA_CALL_LOAD_H_
