#include "qova/jsontext/decode_string.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qova::jsontext::internal {
namespace {

// What the scratch buffer for unescaping strings starts with.
constexpr std::size_t kScratchMin = 256;

bool Fail(SyntaxFault* fault, const char* context) {
  fault->context = context;
  return false;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes `cp` as UTF-8 at `o`; returns the end of what was written.
char* AppendUtf8(std::uint32_t cp, char* o) {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Unescapes the escape at `p` (on its backslash) to `*out`, which has room for 4 bytes, and
// moves both past it.
bool ReadEscape(const char*& p, const char* end, char** out, SyntaxFault* fault) {
  ++p;  // the backslash
  if (p == end) return Fail(fault, nullptr);
  char simple;
  switch (*p) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u': {
      ++p;
      std::uint32_t cp = 0;
      for (int i = 0; i < 4; ++i, ++p) {
        if (p == end) return Fail(fault, nullptr);
        const int h = HexValue(*p);
        if (h < 0) return Fail(fault, "in \\u hexadecimal character escape");
        cp = (cp << 4) | static_cast<std::uint32_t>(h);
      }
      if (cp >= 0xD800 && cp < 0xE000) {
        // A high surrogate directly followed by an escaped low one is one character; any other
        // surrogate stands for itself and becomes U+FFFD.
        std::uint32_t low = 0;
        bool paired = cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u';
        for (int i = 0; paired && i < 4; ++i) {
          const int h = HexValue(p[2 + i]);
          if (h < 0) {
            paired = false;
          } else {
            low = (low << 4) | static_cast<std::uint32_t>(h);
          }
        }
        if (paired && low >= 0xDC00 && low < 0xE000) {
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else {
          cp = 0xFFFD;
        }
      }
      *out = AppendUtf8(cp, *out);
      return true;
    }
    default:
      return Fail(fault, "in string escape code");
  }
  *(*out)++ = simple;
  ++p;
  return true;
}

}  // namespace

bool ReadEscapedString(const char*& p, const char* end, const char* start, std::string& scratch,
                       std::string_view* out, SyntaxFault* fault) {
  // The text is unescaped into the thread's scratch buffer through a raw cursor.
  std::string& buf = scratch;
  if (buf.size() < kScratchMin) buf.resize(kScratchMin);
  char* o = buf.data();
  char* limit = o + buf.size();
  // Makes room for `n` more bytes at `o`.
  auto room = [&](std::size_t n) {
    if (static_cast<std::size_t>(limit - o) >= n) return;
    const std::size_t used = static_cast<std::size_t>(o - buf.data());
    buf.resize(std::max(buf.size() * 2, used + n));
    o = buf.data() + used;
    limit = buf.data() + buf.size();
  };
  room(static_cast<std::size_t>(p - start));
  std::memcpy(o, start, static_cast<std::size_t>(p - start));
  o += p - start;
  for (;;) {
#if defined(__SSE2__)
    // Plain bytes, sixteen at a time: store the whole block, keep what precedes the first byte
    // that needs a look.
    bool stopped = false;
    while (end - p >= 16) {
      room(16);
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
      const int mask = _mm_movemask_epi8(PlainMask(x));
      if (mask != 0) {
        const int k = __builtin_ctz(static_cast<unsigned>(mask));
        p += k;
        o += k;
        stopped = true;
        break;
      }
      p += 16;
      o += 16;
    }
    if (!stopped)
#endif
    {
      const char* run = p;
      p = SkipPlain(p, end);
      room(static_cast<std::size_t>(p - run));
      std::memcpy(o, run, static_cast<std::size_t>(p - run));
      o += p - run;
    }
    if (p == end) return Fail(fault, nullptr);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      *out = std::string_view(buf.data(), static_cast<std::size_t>(o - buf.data()));
      return true;
    }
    if (c == '\\') {
      room(4);
      if (!ReadEscape(p, end, &o, fault)) return false;
      continue;
    }
    if (c < 0x20) return Fail(fault, "in string literal");
    // A run of characters beyond ASCII.
    do {
      room(4);
      const std::size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                               reinterpret_cast<const unsigned char*>(end));
      if (n != 0) {
        std::memcpy(o, p, n);
        o += n;
        p += n;
      } else {
        std::memcpy(o, kReplacement, 3);
        o += 3;
        ++p;
      }
    } while (p < end && static_cast<unsigned char>(*p) >= 0x80);
  }
}

}  // namespace qova::jsontext::internal
