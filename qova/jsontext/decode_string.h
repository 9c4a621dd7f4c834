// Scanning and unescaping JSON strings. Internal to qova/jsontext.
#ifndef QOVA_JSONTEXT_DECODE_STRING_H_
#define QOVA_JSONTEXT_DECODE_STRING_H_

#include <string>
#include <string_view>

#include "qova/jsontext/decode_errors.h"
#include "qova/jsontext/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qova::jsontext::internal {

#if defined(__SSE2__)
// 0xFF in each byte of `x` that is '"', '\\', below 0x20 or above 0x7F.
inline __m128i PlainMask(__m128i x) {
  __m128i bad = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));  // signed: catches bytes >= 0x80 too
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  return _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
}
#endif

// Start of the first byte in [p, end) that is '"', '\\', below 0x20 or above 0x7F.
inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask = _mm_movemask_epi8(PlainMask(x));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return p;
}

// `p` is just past the opening quote. Moves `p` over plain ASCII and well-formed UTF-8; true if
// that run ends at the closing quote (`p` is then on it).
inline bool ScanPlainString(const char*& p, const char* end) {
  for (;;) {
    p = SkipPlain(p, end);
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return true;
    if (c < 0x80) return false;
    const std::size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                             reinterpret_cast<const unsigned char*>(end));
    if (n == 0) return false;
    p += n;
  }
}

// Reads the rest of the string that began at `start` (just past its opening quote), from `p`,
// where the first byte that needs a look stands: unescapes escapes, replaces each byte that is
// not part of well-formed UTF-8 by U+FFFD, and moves `p` past the closing quote. The text is
// built in `scratch` (a buffer kept between calls); *out views it there, until the next use of
// `scratch`. On a syntax error gives false with *fault set and `p` on the offending character
// (or at `end`).
bool ReadEscapedString(const char*& p, const char* end, const char* start, std::string& scratch,
                       std::string_view* out, SyntaxFault* fault);

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_DECODE_STRING_H_
