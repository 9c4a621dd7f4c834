// The string rule of the JSON writer. Internal to qova/jsontext.
//
// Bytes 0x20 to 0x7F are copied except '"' and '\\' (escaped with a backslash) and '<', '>', '&'
// (written as \u003c, \u003e, \u0026); control bytes are \n, \r, \t or \u00XX (lower-case hex);
// well-formed UTF-8 sequences are copied except U+2028 and U+2029 (\u2028, \u2029); every byte
// that does not begin a well-formed sequence becomes \ufffd on its own.
#ifndef QOVA_JSONTEXT_ENCODE_STRING_H_
#define QOVA_JSONTEXT_ENCODE_STRING_H_

#include <cstddef>

namespace qova::jsontext::internal {

// The longest escaped form of one input byte ("\u00XX", "\ufffd").
inline constexpr std::size_t kMaxEscapedPerByte = 6;

// How far past `stop` WriteEscaped may read and escape (a block, then the rest of a sequence).
inline constexpr std::size_t kEscapeOvershoot = 16 + 4;
// Room that WriteEscaped may write beyond the escaped text: whole blocks and 8-byte escapes are
// stored even when only part of them counts.
inline constexpr std::size_t kEscapeSlack = 16;

// Room WriteEscaped needs at its output for `n` input bytes up to `stop`.
constexpr std::size_t EscapeRoom(std::size_t n) {
  return (n + kEscapeOvershoot) * kMaxEscapedPerByte + kEscapeSlack;
}

// Writes the escaped form of the bytes from *p on (p < end), and stops at the first character
// boundary at or after `stop` (stop <= end) or at `end`; *p is moved to where it stopped. The
// bytes up to `end` decide how a sequence near `stop` is read. Returns the end of what was
// written, which needs at most EscapeRoom(stop - *p) bytes.
char* WriteEscaped(const unsigned char** p, const unsigned char* stop, const unsigned char* end,
                   char* o);

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_ENCODE_STRING_H_
