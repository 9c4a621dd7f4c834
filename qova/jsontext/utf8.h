// UTF-8 well-formedness: the one reading of it that the JSON codec, the model protocol's text
// fields and the serving layer's quoting share. Internal to the library (not installed).
#ifndef QOVA_JSONTEXT_UTF8_H_
#define QOVA_JSONTEXT_UTF8_H_

#include <cstddef>
#include <string_view>

namespace qova::jsontext::internal {

// The length (2 to 4) of the well-formed UTF-8 sequence of several bytes that starts at `p`, or
// 0 when the byte at `p` does not begin one (ASCII, a continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, or a sequence cut short by `end`). Requires p < end.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && cont(p[1])) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3 || !cont(p[2])) return 0;
    const unsigned char b = p[1];
    if (c == 0xE0) return (b >= 0xA0 && b <= 0xBF) ? 3 : 0;
    if (c == 0xED) return (b >= 0x80 && b <= 0x9F) ? 3 : 0;  // no surrogates
    return cont(b) ? 3 : 0;
  }
  if (c > 0xF4 || avail < 4 || !cont(p[2]) || !cont(p[3])) return 0;
  const unsigned char b = p[1];
  if (c == 0xF0) return (b >= 0x90 && b <= 0xBF) ? 4 : 0;
  if (c == 0xF4) return (b >= 0x80 && b <= 0x8F) ? 4 : 0;  // nothing above U+10FFFF
  return cont(b) ? 4 : 0;
}

// Reads the character at `p` (p < end): gives its length (1 to 4) and sets *rune to its code
// point, or gives 0 when the bytes there are not a well-formed sequence.
inline std::size_t DecodeRune(const unsigned char* p, const unsigned char* end, char32_t* rune) {
  if (p[0] < 0x80) {
    *rune = p[0];
    return 1;
  }
  const std::size_t n = Utf8SequenceLength(p, end);
  if (n == 0) return 0;
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t r = p[0] & kLeadMask[n];
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (p[k] & 0x3F);
  *rune = r;
  return n;
}

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool IsValidUTF8(std::string_view s);

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_UTF8_H_
