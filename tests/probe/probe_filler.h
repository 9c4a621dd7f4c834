// The probe plug-in's filler, what its printing calls write: n bytes of `c` with a line feed at
// every hundredth byte. Shared by the probe and the tests that compare against its output.
#ifndef QOVA_TESTS_PROBE_PROBE_FILLER_H_
#define QOVA_TESTS_PROBE_PROBE_FILLER_H_

#include <cstddef>
#include <string>

namespace qova::probe {

inline std::string Filler(long long n, char c) {
  std::string s(static_cast<std::size_t>(n > 0 ? n : 0), c);
  for (std::size_t k = 99; k < s.size(); k += 100) s[k] = '\n';
  return s;
}

}  // namespace qova::probe

#endif  // QOVA_TESTS_PROBE_PROBE_FILLER_H_
