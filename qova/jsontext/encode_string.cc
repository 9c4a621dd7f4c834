#include "qova/jsontext/encode_string.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "qova/jsontext/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qova::jsontext::internal {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The escaped form of each ASCII byte that is not copied unchanged, in eight bytes so that it
// is stored with one move; `len` says how many of them count.
struct Escape {
  char text[7];
  std::uint8_t len;
};
static_assert(sizeof(Escape) == 8);
constexpr std::array<Escape, 128> MakeEscapes() {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    Escape& e = t[static_cast<std::size_t>(c)];
    switch (c) {
      case '"':
        e = {{'\\', '"'}, 2};
        break;
      case '\\':
        e = {{'\\', '\\'}, 2};
        break;
      case '\n':
        e = {{'\\', 'n'}, 2};
        break;
      case '\r':
        e = {{'\\', 'r'}, 2};
        break;
      case '\t':
        e = {{'\\', 't'}, 2};
        break;
      default:  // other control bytes, '<', '>', '&'; the bytes copied unchanged never get here
        e = {{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]}, 6};
        break;
    }
  }
  return t;
}
constexpr std::array<Escape, 128> kEscapes = MakeEscapes();

#if defined(__SSE2__)
// The `n` (< 16) bytes at `p` in a block, followed by zero bytes; reads nothing beyond p + n.
inline __m128i LoadShort(const unsigned char* p, std::size_t n) {
  alignas(16) unsigned char buf[16] = {};
  std::memcpy(buf, p, n);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(buf));
}

// The `n` (< 16) bytes at `p` in the low bytes of a block, the rest unspecified. When the 16
// bytes from p lie within one page they are loaded as they are: reading past the end of the
// text there cannot fault, and the bytes beyond it are never used. Otherwise the text is copied
// out, which is slower (the copy defeats store forwarding).
__attribute__((no_sanitize_address)) inline __m128i LoadTail(const unsigned char* p,
                                                             std::size_t n) {
  constexpr std::uintptr_t kPage = 4096;
  if ((reinterpret_cast<std::uintptr_t>(p) & (kPage - 1)) <= kPage - 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  return LoadShort(p, n);
}

// High bit of each byte of `x` that is not copied unchanged (a zero byte is one of them).
inline unsigned NotRawMask(__m128i x) {
  // Signed comparison: bytes >= 0x80 are negative, so this also catches them.
  __m128i bad = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}

// Copies the bytes from p on that are copied unchanged, 16 at a time, until the first one that
// needs a look, `end`, or a block that reaches `stop`. Whole blocks are stored.
inline const unsigned char* CopyRaw(const unsigned char* p, const unsigned char* stop,
                                    const unsigned char* end, char** out) {
  char* o = *out;
  while (p < stop) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    __m128i x;
    unsigned mask;
    if (left >= 16) {
      x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      mask = NotRawMask(x);
    } else {
      // The text ends inside this block: a stop is set at its end.
      x = LoadTail(p, left);
      mask = NotRawMask(x) | (1u << left);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
    if (mask != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      p += k;
      o += k;
      break;
    }
    p += 16;
    o += 16;
  }
  *out = o;
  return p;
}
#else
// True for the bytes copied unchanged: 0x20 to 0x7F except '"', '\\', '<', '>' and '&'.
constexpr std::array<bool, 256> MakeRawTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7F; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kRaw = MakeRawTable();

inline const unsigned char* CopyRaw(const unsigned char* p, const unsigned char* stop,
                                    const unsigned char* end, char** out) {
  char* o = *out;
  (void)end;
  while (p < stop && kRaw[*p]) *o++ = static_cast<char>(*p++);
  *out = o;
  return p;
}
#endif

// Writes the run of bytes beyond ASCII at p: well-formed sequences copied (U+2028 and U+2029
// escaped), every other byte replaced. Stops at an ASCII byte, `end`, or the first character
// boundary at or after `stop`.
inline const unsigned char* WriteNonAscii(const unsigned char* p, const unsigned char* stop,
                                          const unsigned char* end, char** out) {
  char* o = *out;
  do {
    const std::size_t n = Utf8SequenceLength(p, end);
    if (n == 0) {
      std::memcpy(o, "\\ufffd", 6);
      o += 6;
      ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      o += 6;
      p += 3;
    } else {
      std::memcpy(o, p, n);  // well-formed: copied as it is
      o += n;
      p += n;
    }
  } while (p < stop && *p >= 0x80);
  *out = o;
  return p;
}

}  // namespace

char* WriteEscaped(const unsigned char** pp, const unsigned char* stop, const unsigned char* end,
                   char* o) {
  const unsigned char* p = *pp;
  while (p < stop) {
    p = CopyRaw(p, stop, end, &o);
    if (p >= stop) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      const Escape& e = kEscapes[c];
      std::memcpy(o, &e, sizeof e);  // the last byte is `len`, overwritten by what follows
      o += e.len;
      ++p;
    } else {
      p = WriteNonAscii(p, stop, end, &o);
    }
  }
  *pp = p;
  return o;
}

}  // namespace qova::jsontext::internal
