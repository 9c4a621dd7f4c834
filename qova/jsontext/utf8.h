// UTF-8 well-formedness as the JSON writer and reader need it. Internal to qova/jsontext.
#ifndef QOVA_JSONTEXT_UTF8_H_
#define QOVA_JSONTEXT_UTF8_H_

#include <cstddef>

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

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_UTF8_H_
