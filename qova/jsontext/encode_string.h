// The string rule of the JSON writer. Internal to qova/jsontext.
//
// Bytes 0x20 to 0x7F are copied except '"' and '\\' (escaped with a backslash) and '<', '>', '&'
// (written as \u003c, \u003e, \u0026); control bytes are \n, \r, \t or \u00XX (lower-case hex);
// well-formed UTF-8 sequences are copied except U+2028 and U+2029 (\u2028, \u2029); every byte
// that does not begin a well-formed sequence becomes \ufffd on its own.
#ifndef QOVA_JSONTEXT_ENCODE_STRING_H_
#define QOVA_JSONTEXT_ENCODE_STRING_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
namespace escape_detail {

// The `n` (< 16) bytes at `p` in a block, followed by zero bytes; reads nothing beyond p + n.
inline __m128i LoadShort(const unsigned char* p, std::size_t n) {
  alignas(16) unsigned char buf[16] = {};
  std::memcpy(buf, p, n);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(buf));
}

// Sanitizer builds never read past a text's end: the bytes there may belong to freed or
// foreign memory, which AddressSanitizer and ThreadSanitizer rightly report.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOVA_LOAD_PAST_END 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QOVA_LOAD_PAST_END 0
#endif
#endif
#ifndef QOVA_LOAD_PAST_END
#define QOVA_LOAD_PAST_END 1
#endif

// The `n` (< 16) bytes at `p` in the low bytes of a block, the rest unspecified. When the 16
// bytes from p lie within one page they are loaded as they are: reading past the end of the
// text there cannot fault, and the bytes beyond it are never used. Otherwise (and in sanitizer
// builds) the text is copied out, which is slower (the copy defeats store forwarding).
inline __m128i LoadTail(const unsigned char* p, std::size_t n) {
#if QOVA_LOAD_PAST_END
  constexpr std::uintptr_t kPage = 4096;
  if ((reinterpret_cast<std::uintptr_t>(p) & (kPage - 1)) <= kPage - 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
#endif
  return LoadShort(p, n);
}

// `bad` with the bytes of `x` added that are the ASCII characters the writer always escapes:
// '"', '\\', '<', '>' and '&'.
inline __m128i WithEscapedPunctuation(__m128i bad, __m128i x) {
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
  return _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
}

// Unsigned x <= 0x1F, byte by byte: the control characters.
inline __m128i ControlBytes(__m128i x) {
  return _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
}

// High bit of each byte of `x` that needs a look: those not copied unchanged (a zero byte is one
// of them).
inline unsigned NeedsLookMask(__m128i x) {
  // Signed comparison: bytes >= 0x80 are negative, so this also catches them.
  const __m128i bad = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  return static_cast<unsigned>(_mm_movemask_epi8(WithEscapedPunctuation(bad, x)));
}

}  // namespace escape_detail
#endif

// Writes the escaped form of all of [p, end) (p < end) at o, as WriteEscaped(&p, end, end, o)
// does, and returns the end of what was written. A text of at most 16 bytes that needs no
// escape (most keys and short texts) is copied here in one block, without a call.
inline char* WriteEscapedAll(const unsigned char* p, const unsigned char* end, char* o) {
#if defined(__SSE2__) && QOVA_LOAD_PAST_END
  const std::size_t n = static_cast<std::size_t>(end - p);
  constexpr std::uintptr_t kPage = 4096;
  if (n <= 16 && (reinterpret_cast<std::uintptr_t>(p) & (kPage - 1)) <= kPage - 16) {
    // Within one page: the bytes past the end are loaded but never used (see LoadTail).
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned in_text = n == 16 ? 0xFFFFu : (1u << n) - 1;
    if ((escape_detail::NeedsLookMask(x) & in_text) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
      return o + n;
    }
  }
#endif
  return WriteEscaped(&p, end, end, o);
}

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_ENCODE_STRING_H_
