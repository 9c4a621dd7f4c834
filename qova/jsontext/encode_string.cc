#include "qova/jsontext/encode_string.h"

#include <algorithm>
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
// What each byte is written as inside a block that needs a look: the escapes above for ASCII
// bytes that are not copied unchanged, the byte itself (len 1) for every other one. Bytes
// beyond ASCII only get here in text known to be well-formed, where they are copied.
constexpr std::array<Escape, 256> MakeBlockEscapes() {
  std::array<Escape, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool escaped = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    t[static_cast<std::size_t>(c)] =
        escaped ? kEscapes[static_cast<std::size_t>(c)] : Escape{{static_cast<char>(c)}, 1};
  }
  return t;
}
constexpr std::array<Escape, 256> kBlockEscapes = MakeBlockEscapes();
#endif

#if defined(__SSE2__)
using escape_detail::LoadTail;
#else
inline char* WriteAsciiEscape(unsigned char c, char* o) {
  const Escape& e = kEscapes[c];
  std::memcpy(o, &e, sizeof e);  // the last byte is `len`, overwritten by what follows
  return o + e.len;
}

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

#if defined(__SSE2__)
// Bits of the bytes of `x` that are ASCII and not copied unchanged.
inline unsigned AsciiEscapeMask(__m128i x) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(escape_detail::WithEscapedPunctuation(escape_detail::ControlBytes(x), x)));
}

// Bits of the bytes of the block `x` loaded from p that begin U+2028 or U+2029 (E2 80 A8,
// E2 80 A9), in text that is well-formed up to p + left: a sequence begun there ends there.
// Found without a branch on whether the block holds an E2 at all, as text with punctuation of
// that range (dashes, curly quotes) does in every few blocks.
inline unsigned LineSeparatorMask(__m128i x, const unsigned char* p, std::size_t left) {
  const __m128i lead = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE2)));
  if (left >= 18) {
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    __m128i m = _mm_and_si128(lead, _mm_cmpeq_epi8(second, _mm_set1_epi8(static_cast<char>(0x80))));
    m = _mm_and_si128(m, _mm_cmpeq_epi8(_mm_or_si128(third, _mm_set1_epi8(1)),
                                        _mm_set1_epi8(static_cast<char>(0xA9))));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  }
  // The end of the text is near: the bytes after each E2 are looked at one by one.
  unsigned found = 0;
  for (unsigned rest = static_cast<unsigned>(_mm_movemask_epi8(lead)) & ((1u << left) - 1);
       rest != 0; rest &= rest - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctz(rest));
    if (p[i + 1] == 0x80 && (p[i + 2] | 1) == 0xA9) found |= 1u << i;
  }
  return found;
}

// Writes byte `c` by the table at o: its form is stored with one 8-byte move (the last byte is
// `len`, overwritten by what follows) and the cursor moves on by its length.
inline char* WriteByTable(unsigned char c, char* o) {
  std::uint64_t e;  // one load: the length is taken from the top byte (little-endian)
  std::memcpy(&e, &kBlockEscapes[c], sizeof e);
  std::memcpy(o, &e, sizeof e);
  return o + (e >> 56);
}

// Writes the 16 bytes at p by the table, one after the other without a branch. Gives the end of
// what was written (at most 96 bytes, and 8 bytes of room past it).
inline char* WriteBlock(const unsigned char* p, char* o) {
  for (unsigned i = 0; i < 16; ++i) o = WriteByTable(p[i], o);
  return o;
}

// The same for the first `n` (< 16) bytes of the block `x`: all 16 are looked up, and those
// from n on are stored without moving the cursor, so the loop does not depend on n.
inline char* WritePartialBlock(__m128i x, unsigned n, char* o) {
  alignas(16) unsigned char bytes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(bytes), x);
  for (unsigned i = 0; i < 16; ++i) {
    std::uint64_t e;
    std::memcpy(&e, &kBlockEscapes[bytes[i]], sizeof e);
    std::memcpy(o, &e, sizeof e);
    o += (e >> 56) & (0 - static_cast<std::uint64_t>(i < n));
  }
  return o;
}
#endif

// Writes the text from p on by the rule, 16 bytes at a time, until `stop` (or a little past it:
// a block that began before it is finished) or the first byte that it leaves to the caller: in
// text known to be well-formed UTF-8 (`end` is where that ends) only `end` itself, otherwise any
// byte beyond ASCII. A block with nothing to escape is copied whole; one with escapes is written
// byte by byte by a table, without a branch per escape (escapes come in clusters, and a branch
// per escape is a misprediction per escape).
template <bool kWellFormed>
inline const unsigned char* WriteRun(const unsigned char* p, const unsigned char* stop,
                                     const unsigned char* end, char** out) {
  char* o = *out;
#if defined(__SSE2__)
  while (p < stop) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    const __m128i x =
        left >= 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)) : LoadTail(p, left);
    // Where the block stops counting: the end of the text, and the bytes left to the caller
    // (beyond ASCII) or written apart (the first bytes of U+2028 and U+2029).
    unsigned halt =
        kWellFormed ? LineSeparatorMask(x, p, left) : static_cast<unsigned>(_mm_movemask_epi8(x));
    if (left < 16) halt |= 1u << left;
    const unsigned escapes = AsciiEscapeMask(x);
    if ((halt | escapes) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
      p += 16;
      o += 16;
      continue;
    }
    if (halt == 0) {
      o = WriteBlock(p, o);
      p += 16;
      continue;
    }
    const unsigned n = static_cast<unsigned>(__builtin_ctz(halt));
    if ((escapes & ((1u << n) - 1)) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
      o += n;
    } else {
      o = WritePartialBlock(x, n, o);
    }
    p += n;
    if (p >= stop || !kWellFormed || p == end) break;
    o = WriteE2Sequence(p, o);  // a whole sequence: its other bytes need no look
    p += 3;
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
static_assert(kCheckAtLeast >= 16, "IsWellFormed copies short stretches in 16-byte moves");

// The end of the range from p to check at once: kCheckAhead bytes on, moved back to the start of
// a character if that is where a sequence continues (a well-formed range then holds whole
// sequences only).
inline const unsigned char* CheckLimit(const unsigned char* p, const unsigned char* end) {
  if (static_cast<std::size_t>(end - p) <= kCheckAhead) return end;
  const unsigned char* limit = p + kCheckAhead;
  for (int i = 0; i < 3 && (*limit & 0xC0) == 0x80; ++i) --limit;
  return limit;
}

// True when [p, limit) (at most kCheckAhead bytes) is well-formed UTF-8; the bytes from
// `ascii_from` up to p are known to be ASCII. The validator takes 64 bytes at a time, and a last
// partial block costs it about as much as several whole ones: the check covers whole blocks
// only, by starting early over those ASCII bytes where there are enough of them, else on a copy
// led by spaces (ASCII bytes are well-formed on their own, so neither changes the answer).
inline bool IsWellFormed(const unsigned char* ascii_from, const unsigned char* p,
                         const unsigned char* limit) {
  constexpr std::size_t kBlock = 64;
  const std::size_t n = static_cast<std::size_t>(limit - p);
  const std::size_t whole = (n + kBlock - 1) / kBlock * kBlock;
  const std::size_t lead = whole - n;
  if (lead <= static_cast<std::size_t>(p - ascii_from)) {
    return Utf8Validator().validate_utf8(reinterpret_cast<const char*>(p - lead), whole);
  }
  alignas(kBlock) char copy[kCheckAhead + kBlock];
  std::memset(copy, ' ', kBlock);
  char* const to = copy + lead;
  if (n <= kBlock) {
    // 16 to 64 bytes (there are at least kCheckAtLeast): overlapping fixed moves, not a call.
    std::memcpy(to, p, 16);
    std::memcpy(to + n - 16, p + n - 16, 16);
    if (n > 32) {
      std::memcpy(to + 16, p + 16, 16);
      std::memcpy(to + n - 32, p + n - 32, 16);
    }
  } else {
    std::memcpy(to, p, n);
  }
  return Utf8Validator().validate_utf8(copy, whole);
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
    const unsigned char* const ascii_from = p;
    p = WriteRun<false>(p, stop, end, &o);
    if (p >= stop) break;
    // Text beyond ASCII: where the next stretch is well-formed (as it nearly always is), it is
    // written in blocks; otherwise sequence by sequence, replacing what is not well-formed.
    if (p >= checked && static_cast<std::size_t>(end - p) >= kCheckAtLeast) {
      checked = CheckLimit(p, end);
      if (IsWellFormed(ascii_from, p, checked)) {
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
