#include "qova/jsontext/encode_string.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "qova/jsontext/utf8.h"
#include "simdjson.h"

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
using escape_detail::LoadTail;
using escape_detail::NeedsLookMask;

// Copies the bytes from p on that need no look, 16 at a time, until the first one that does,
// `end`, or a block that reaches `stop`. Whole blocks are stored.
template <bool kWellFormed>
inline const unsigned char* CopyRaw(const unsigned char* p, const unsigned char* stop,
                                    const unsigned char* end, char** out) {
  char* o = *out;
  while (p < stop) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    __m128i x;
    unsigned mask;
    if (left >= 16) {
      x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      mask = NeedsLookMask<kWellFormed>(x);
    } else {
      // The text ends inside this block: a stop is set at its end.
      x = LoadTail(p, left);
      mask = NeedsLookMask<kWellFormed>(x) | (1u << left);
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
// True for the bytes that need no look (see NeedsLookMask).
constexpr std::array<bool, 256> MakeRawTable(bool well_formed) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= (well_formed ? 0xFF : 0x7F); ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = t[0xE2] = false;
  return t;
}
constexpr std::array<bool, 256> kRaw = MakeRawTable(false);
constexpr std::array<bool, 256> kRawWellFormed = MakeRawTable(true);

template <bool kWellFormed>
inline const unsigned char* CopyRaw(const unsigned char* p, const unsigned char* stop,
                                    const unsigned char* end, char** out) {
  const std::array<bool, 256>& raw = kWellFormed ? kRawWellFormed : kRaw;
  char* o = *out;
  while (p < stop && p < end && raw[*p]) *o++ = static_cast<char>(*p++);
  *out = o;
  return p;
}
#endif

inline char* WriteAsciiEscape(unsigned char c, char* o) {
  const Escape& e = kEscapes[c];
  std::memcpy(o, &e, sizeof e);  // the last byte is `len`, overwritten by what follows
  return o + e.len;
}

// Writes the three-byte sequence at p (E2 xx xx), escaping U+2028 and U+2029 (E2 80 A8 and
// E2 80 A9).
inline char* WriteE2Sequence(const unsigned char* p, char* o) {
  if (p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    return o + 6;
  }
  std::memcpy(o, p, 3);
  return o + 3;
}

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
    } else if (p[0] == 0xE2) {
      o = WriteE2Sequence(p, o);
      p += 3;
    } else {
      // Well-formed: copied as it is, with one 4-byte move where the text allows it (a move
      // of n bytes would be a call).
      if (end - p >= 4) {
        std::memcpy(o, p, 4);
      } else {
        std::memcpy(o, p, n);
      }
      o += n;
      p += n;
    }
  } while (p < stop && *p >= 0x80);
  *out = o;
  return p;
}

// simdjson's UTF-8 validator for this machine (AVX2 or AVX-512 where the processor has it),
// taken once: its free function looks the implementation up again on every call, which on
// texts of a few hundred bytes is a noticeable share. The first call chooses the
// implementation, so the pointer is taken after one.
const simdjson::implementation& Utf8Validator() {
  static const simdjson::implementation* const validator = [] {
    [[maybe_unused]] const bool chosen = simdjson::validate_utf8("", 0);
    return static_cast<const simdjson::implementation*>(simdjson::get_active_implementation());
  }();
  return *validator;
}

// Writes the text from p on by the rule, 16 bytes at a time, until `stop` (or a little past it:
// a block that began before it is finished up to its next byte that needs a look) or the first
// byte that it leaves to the caller: in text known to be well-formed UTF-8 (`end` is where that
// ends) only `end` itself, otherwise any byte beyond ASCII. A block is looked at once for all
// the bytes in it that need escaping: the plain bytes between them are copied by loading the
// text again, which costs less than looking at a new block after each escape.
template <bool kWellFormed>
inline const unsigned char* WriteRun(const unsigned char* p, const unsigned char* stop,
                                     const unsigned char* end, char** out) {
  char* o = *out;
#if defined(__SSE2__)
  while (p < stop) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    __m128i x;
    unsigned mask;
    if (left >= 16) {
      x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      mask = NeedsLookMask<kWellFormed>(x);
    } else {
      // The text ends inside this block: a stop is set at its end.
      x = LoadTail(p, left);
      mask = NeedsLookMask<kWellFormed>(x) | (1u << left);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
    if (mask == 0) {
      p += 16;
      o += 16;
      continue;
    }
    const unsigned char* const block = p;
    const unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
    p += first;
    o += first;
    // p is on the byte of the lowest bit left in `mask`.
    for (;;) {
      if (p >= stop || (kWellFormed ? p == end : *p >= 0x80)) {
        *out = o;
        return p;
      }
      if (kWellFormed && *p == 0xE2) {  // starts a whole sequence: its other bytes need no look
        o = WriteE2Sequence(p, o);
        p += 3;
      } else {
        o = WriteAsciiEscape(*p, o);
        ++p;
      }
      mask &= mask - 1;
      const unsigned char* const next =
          block + (mask == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(mask)));
      if (next > p) {  // plain bytes up to the next look, or to the end of the block
        const std::size_t rest = static_cast<std::size_t>(end - p);
        const __m128i y =
            rest >= 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)) : LoadTail(p, rest);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), y);
        o += next - p;
        p = next;
      }
      if (mask == 0) break;
    }
  }
#else
  for (;;) {
    p = CopyRaw<kWellFormed>(p, stop, end, &o);
    if (p >= stop || (kWellFormed ? p == end : *p >= 0x80)) break;
    if (kWellFormed && *p == 0xE2) {
      o = WriteE2Sequence(p, o);
      p += 3;
    } else {
      o = WriteAsciiEscape(*p, o);
      ++p;
    }
  }
#endif
  *out = o;
  return p;
}

// How far ahead of a byte beyond ASCII the text is checked for well-formed UTF-8 at once.
constexpr std::size_t kCheckAhead = 1024;
// Texts with less than this left are written sequence by sequence instead.
constexpr std::size_t kCheckAtLeast = 16;

// The end of the range from p to check at once: kCheckAhead bytes on, moved back to the start of
// a character if that is where a sequence continues (a well-formed range then holds whole
// sequences only).
inline const unsigned char* CheckLimit(const unsigned char* p, const unsigned char* end) {
  if (static_cast<std::size_t>(end - p) <= kCheckAhead) return end;
  const unsigned char* limit = p + kCheckAhead;
  for (int i = 0; i < 3 && (*limit & 0xC0) == 0x80; ++i) --limit;
  return limit;
}

// Writes the text from p on, known to be well-formed UTF-8 up to `valid_end`, until valid_end or
// the first character boundary at or after `stop`.
inline const unsigned char* WriteWellFormed(const unsigned char* p, const unsigned char* stop,
                                            const unsigned char* valid_end, char** out) {
  p = WriteRun<true>(p, stop, valid_end, out);
  if (p >= stop) {
    // Whole blocks may stop inside a sequence: finish it.
    char* o = *out;
    while (p < valid_end && (*p & 0xC0) == 0x80) *o++ = static_cast<char>(*p++);
    *out = o;
  }
  return p;
}

}  // namespace

char* WriteEscaped(const unsigned char** pp, const unsigned char* stop, const unsigned char* end,
                   char* o) {
  const unsigned char* p = *pp;
  const unsigned char* checked = p;  // well-formedness has been checked up to here
  while (p < stop) {
    p = WriteRun<false>(p, stop, end, &o);
    if (p >= stop) break;
    // Text beyond ASCII: where the next stretch is well-formed (as it nearly always is), it is
    // written in blocks; otherwise sequence by sequence, replacing what is not well-formed.
    if (p >= checked && static_cast<std::size_t>(end - p) >= kCheckAtLeast) {
      checked = CheckLimit(p, end);
      const auto* text = reinterpret_cast<const char*>(p);
      if (Utf8Validator().validate_utf8(text, static_cast<std::size_t>(checked - p))) {
        p = WriteWellFormed(p, stop, checked, &o);
        continue;
      }
    }
    p = WriteNonAscii(p, stop, end, &o);
  }
  *pp = p;
  return o;
}

}  // namespace qova::jsontext::internal
