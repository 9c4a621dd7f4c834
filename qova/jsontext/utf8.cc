/*
 * Checks a whole text for well-formed UTF-8, skipping plain ASCII quickly and measuring each
 * longer sequence.
 */
#include "qova/jsontext/utf8.h"

#include <cstdint>
#include <cstring>

namespace qova::jsontext::internal {

bool IsValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* const end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    std::uint64_t block;
    if (end - p >= 8 && (std::memcpy(&block, p, 8), (block & 0x8080808080808080ull) == 0)) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // Gives 0 for ASCII too, so the ASCII branch above must run first.
    const std::size_t n = Utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace qova::jsontext::internal
