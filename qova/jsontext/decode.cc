// The JSON reader. A single pass over the text checks the grammar and builds the values at the
// same time; on a syntax error whatever was built is dropped. Nesting is handled with explicit
// stacks, so depth costs heap, not call stack.
//
// Values being built wait on one shared value stack; when an array or object closes, its members
// are moved off that stack into a container of exactly the right size. Object keys wait on a
// parallel key stack, as places in the text (or, for keys with escapes, in a side buffer of
// unescaped keys), and become strings only inside the finished map.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "qova/jsontext/json.h"
#include "qova/jsontext/quote.h"
#include "qova/jsontext/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qova::jsontext {
namespace {

using any::Variant;

constexpr std::size_t kMaxDepth = 10000;

// What the scratch buffer for unescaping strings starts with.
constexpr std::size_t kScratchMin = 256;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

// Reads the run of decimal digits at `p` (stopping at `end`) into `*mantissa`, eight at a time
// where the text allows; returns the number of digits. The mantissa wraps beyond 19 digits, which
// the caller sees from the count.
inline int ReadDigits(const char*& p, const char* end, std::uint64_t* mantissa) {
  static constexpr std::uint64_t kPow10[] = {1,      10,      100,      1000,     10000,
                                             100000, 1000000, 10000000, 100000000};
  int count = 0;
  std::uint64_t m = *mantissa;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    x ^= 0x3030303030303030ull;  // digits become 0 to 9
    // High bit of each byte that is not a digit. A carry only leaves a byte that is itself not a
    // digit, so the lowest flagged byte is the first non-digit.
    const std::uint64_t bad = ((x + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
    const int n = bad == 0 ? 8 : __builtin_ctzll(bad) >> 3;
    if (n == 0) break;
    // The n digits, moved to the top bytes with zeros before them, as one 8-digit number.
    if (n < 8) x <<= 8 * (8 - n);
    x = x * 10 + (x >> 8);
    x = (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    m = m * kPow10[n] + x;
    count += n;
    p += n;
    if (n < 8) {
      *mantissa = m;
      return count;
    }
  }
  while (p < end && IsDigit(*p)) {
    m = m * 10 + static_cast<std::uint64_t>(*p - '0');
    ++count;
    ++p;
  }
  *mantissa = m;
  return count;
}

constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether the number text [p, end), already known to be a well-formed JSON number, is so large
// (rather than so small) that it cannot be a finite float. Only called for texts that the float
// reader found out of range, which are either above 1e308 or below 1e-323.
bool IsHuge(const char* p, const char* end) {
  if (*p == '-') ++p;
  // Position of the first non-zero digit relative to the decimal point, in powers of ten.
  long long magnitude = 0;
  bool seen_nonzero = false;
  bool in_fraction = false;
  for (; p < end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      in_fraction = true;
    } else if (!seen_nonzero) {
      if (*p != '0') {
        seen_nonzero = true;
        if (!in_fraction) magnitude = 1;
      } else if (in_fraction) {
        --magnitude;
      }
    } else if (!in_fraction) {
      ++magnitude;
    }
  }
  long long exponent = 0;
  if (p < end) {
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    for (; p < end; ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (neg) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// An object key: `size` bytes at `offset` in the text, or in Stacks::key_text if `unescaped`.
struct Key {
  std::size_t offset;
  std::size_t size;
  bool unescaped;
};

struct Frame {
  std::size_t value_base;     // first member on the value stack
  std::size_t key_base;       // first key on the key stack (objects)
  std::size_t key_text_base;  // end of the unescaped keys of enclosing objects
  bool object;
};

// The stacks a decoder works on. Each thread keeps one set between calls, so that a decode
// does not start by growing them again; a set that grew very large is let go afterwards.
struct Stacks {
  std::vector<Variant> values;
  std::vector<Key> keys;
  std::string key_text;  // unescaped keys, one after another
  std::vector<Frame> frames;
  std::string scratch;  // unescaped text of the string being read
  bool in_use = false;

  void Clear() {
    constexpr std::size_t kKeepValues = 1 << 15;
    constexpr std::size_t kKeepFrames = 1 << 12;
    constexpr std::size_t kKeepScratch = 1 << 16;
    values.clear();
    keys.clear();
    key_text.clear();
    frames.clear();
    if (values.capacity() > kKeepValues) std::vector<Variant>().swap(values);
    if (keys.capacity() > kKeepValues) std::vector<Key>().swap(keys);
    if (key_text.capacity() > kKeepScratch) std::string().swap(key_text);
    if (frames.capacity() > kKeepFrames) std::vector<Frame>().swap(frames);
    if (scratch.size() > kKeepScratch) std::string().swap(scratch);
    in_use = false;
  }
};

Stacks& ThreadStacks() {
  thread_local Stacks stacks;
  return stacks;
}

class Decoder {
 public:
  Decoder(std::string_view text, bool list_only, Stacks& stacks)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        list_only_(list_only),
        stacks_(stacks),
        values_(stacks.values),
        keys_(stacks.keys),
        frames_(stacks.frames) {
    stacks_.in_use = true;
  }
  ~Decoder() { stacks_.Clear(); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the whole text. On success the value is in root(); type_error() may still be set.
  bool Run();

  Variant& root() { return values_.front(); }
  const std::optional<Error>& syntax_error() const { return syntax_error_; }
  const std::optional<Error>& type_error() const { return type_error_; }

 private:
  void SkipSpace() {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }
  bool UnexpectedEnd() {
    syntax_error_ = Error("unexpected end of JSON input", ErrorCode::kSyntax);
    return false;
  }
  bool Invalid(const char* context) {
    syntax_error_ =
        Error("invalid character " + internal::QuoteByte(static_cast<unsigned char>(*p_)) + " " + context,
              ErrorCode::kSyntax);
    return false;
  }
  void TypeError(std::string message) {
    if (!type_error_) type_error_ = Error(std::move(message), ErrorCode::kType);
  }

  bool Literal(const char* word, const char* const* contexts);
  bool ScanPlainString();
  bool ParseString(std::string* out);
  bool ParseKey();
  bool ParseStringSlow(const char* start, std::string* out);
  // Unescapes one escape at `*out`, which has room for 4 bytes, and moves `*out` past it.
  bool ParseEscape(char** out);
  bool ParseNumber();
  void CloseArray();
  void CloseObject();

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const bool list_only_;
  Stacks& stacks_;
  std::vector<Variant>& values_;
  std::vector<Key>& keys_;
  std::vector<Frame>& frames_;
  std::optional<Error> syntax_error_;
  std::optional<Error> type_error_;
};

bool Decoder::Literal(const char* word, const char* const* contexts) {
  // *p_ is the first letter, already matched.
  ++p_;
  for (int i = 1; word[i] != '\0'; ++i, ++p_) {
    if (p_ == end_) return UnexpectedEnd();
    if (*p_ != word[i]) return Invalid(contexts[i - 1]);
  }
  return true;
}

// p_ is just past the opening quote. Moves p_ over plain ASCII and well-formed UTF-8; true if
// that run ends at the closing quote (p_ is then on it).
bool Decoder::ScanPlainString() {
  for (;;) {
    p_ = SkipPlain(p_, end_);
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') return true;
    if (c < 0x80) return false;
    const std::size_t n = internal::Utf8SequenceLength(
        reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) return false;
    p_ += n;
  }
}

bool Decoder::ParseString(std::string* out) {
  // Fast path: a plain run that ends at the closing quote is copied in one piece.
  const char* const start = p_;
  if (ScanPlainString()) {
    out->assign(start, p_);
    ++p_;
    return true;
  }
  if (p_ == end_) return UnexpectedEnd();
  return ParseStringSlow(start, out);
}

bool Decoder::ParseKey() {
  const char* const start = p_;
  if (ScanPlainString()) {
    keys_.push_back(
        Key{static_cast<std::size_t>(start - begin_), static_cast<std::size_t>(p_ - start), false});
    ++p_;
    return true;
  }
  if (p_ == end_) return UnexpectedEnd();
  std::string key;
  if (!ParseStringSlow(start, &key)) return false;
  std::string& text = stacks_.key_text;
  keys_.push_back(Key{text.size(), key.size(), true});
  text += key;
  return true;
}

bool Decoder::ParseStringSlow(const char* start, std::string* out) {
  // The text is unescaped into the thread's scratch buffer through a raw cursor, then copied to
  // `out` once at its exact length.
  std::string& buf = stacks_.scratch;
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
  room(static_cast<std::size_t>(p_ - start));
  std::memcpy(o, start, static_cast<std::size_t>(p_ - start));
  o += p_ - start;
  for (;;) {
#if defined(__SSE2__)
    // Plain bytes, sixteen at a time: store the whole block, keep what precedes the first byte
    // that needs a look.
    bool stopped = false;
    while (end_ - p_ >= 16) {
      room(16);
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
      const int mask = _mm_movemask_epi8(PlainMask(x));
      if (mask != 0) {
        const int k = __builtin_ctz(static_cast<unsigned>(mask));
        p_ += k;
        o += k;
        stopped = true;
        break;
      }
      p_ += 16;
      o += 16;
    }
    if (!stopped)
#endif
    {
      const char* run = p_;
      p_ = SkipPlain(p_, end_);
      room(static_cast<std::size_t>(p_ - run));
      std::memcpy(o, run, static_cast<std::size_t>(p_ - run));
      o += p_ - run;
    }
    if (p_ == end_) return UnexpectedEnd();
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      out->assign(buf.data(), o);
      return true;
    }
    if (c == '\\') {
      room(4);
      if (!ParseEscape(&o)) return false;
      continue;
    }
    if (c < 0x20) return Invalid("in string literal");
    // A run of characters beyond ASCII.
    do {
      room(4);
      const std::size_t n = internal::Utf8SequenceLength(
          reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (n != 0) {
        std::memcpy(o, p_, n);
        o += n;
        p_ += n;
      } else {
        std::memcpy(o, kReplacement, 3);
        o += 3;
        ++p_;
      }
    } while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80);
  }
}

bool Decoder::ParseEscape(char** out) {
  ++p_;  // the backslash
  if (p_ == end_) return UnexpectedEnd();
  char simple;
  switch (*p_) {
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
      ++p_;
      std::uint32_t cp = 0;
      for (int i = 0; i < 4; ++i, ++p_) {
        if (p_ == end_) return UnexpectedEnd();
        const int h = HexValue(*p_);
        if (h < 0) return Invalid("in \\u hexadecimal character escape");
        cp = (cp << 4) | static_cast<std::uint32_t>(h);
      }
      if (cp >= 0xD800 && cp < 0xE000) {
        // A high surrogate directly followed by an escaped low one is one character; any other
        // surrogate stands for itself and becomes U+FFFD.
        std::uint32_t low = 0;
        bool paired = cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u';
        for (int i = 0; paired && i < 4; ++i) {
          const int h = HexValue(p_[2 + i]);
          if (h < 0) {
            paired = false;
          } else {
            low = (low << 4) | static_cast<std::uint32_t>(h);
          }
        }
        if (paired && low >= 0xDC00 && low < 0xE000) {
          p_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else {
          cp = 0xFFFD;
        }
      }
      *out = AppendUtf8(cp, *out);
      return true;
    }
    default:
      return Invalid("in string escape code");
  }
  *(*out)++ = simple;
  ++p_;
  return true;
}

bool Decoder::ParseNumber() {
  const char* const start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
    if (p_ == end_) return UnexpectedEnd();
    if (!IsDigit(*p_)) return Invalid("in numeric literal");
  }
  // Up to 19 digits fit in the mantissa; beyond that the exact reader takes over.
  std::uint64_t mantissa = 0;
  int digits = 0;
  int fraction_digits = 0;
  if (*p_ == '0') {
    ++p_;
  } else {
    digits = ReadDigits(p_, end_, &mantissa);
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return UnexpectedEnd();
    if (!IsDigit(*p_)) return Invalid("after decimal point in numeric literal");
    fraction_digits = ReadDigits(p_, end_, &mantissa);
    digits += fraction_digits;
  }
  int exponent = 0;
  bool big_exponent = false;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exp_neg = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      exp_neg = *p_ == '-';
      ++p_;
    }
    if (p_ == end_) return UnexpectedEnd();
    if (!IsDigit(*p_)) return Invalid("in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) {
      if (exponent < 100000) {
        exponent = exponent * 10 + (*p_ - '0');
      } else {
        big_exponent = true;
      }
      ++p_;
    }
    if (exp_neg) exponent = -exponent;
  }

  // Fast path: the mantissa and the power of ten are both exact doubles, so one multiplication
  // or division rounds correctly.
  int scale = exponent - fraction_digits;
  constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
  if (digits <= 19 && !big_exponent && mantissa <= kExactLimit) {
    if (mantissa == 0) {
      values_.emplace_back(neg ? -0.0 : 0.0);
      return true;
    }
    // A power above 1e22 is not exact, but a small mantissa can take the excess digits.
    while (scale > 22 && mantissa <= kExactLimit / 10) {
      mantissa *= 10;
      --scale;
    }
    if (scale >= -22 && scale <= 22) {
      double d = static_cast<double>(mantissa);
      d = scale >= 0 ? d * kExactPowersOfTen[scale] : d / kExactPowersOfTen[-scale];
      values_.emplace_back(neg ? -d : d);
      return true;
    }
  }
  double d = 0;
  const auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (IsHuge(start, p_)) {
      TypeError("json: cannot unmarshal number " + std::string(start, p_) + " into a 64-bit float");
      d = 0;
    } else {
      d = neg ? -0.0 : 0.0;
    }
  }
  values_.emplace_back(d);
  return true;
}

void Decoder::CloseArray() {
  const std::size_t base = frames_.back().value_base;
  frames_.pop_back();
  const auto first = values_.begin() + static_cast<std::ptrdiff_t>(base);
  auto list = std::make_shared<any::ListStorage>(std::make_move_iterator(first),
                                                 std::make_move_iterator(values_.end()));
  values_.erase(first, values_.end());
  values_.push_back(Variant::FromList(std::move(list)));
}

void Decoder::CloseObject() {
  const Frame f = frames_.back();
  frames_.pop_back();
  const std::size_t n = values_.size() - f.value_base;
  const std::string& text = stacks_.key_text;
  // Sorted once; a later member with the same key replaces the earlier one.
  auto map = std::make_shared<any::StrMapStorage>(any::StrMapStorage::Build(
      n,
      [&](std::size_t i) {
        const Key& k = keys_[f.key_base + i];
        return std::string_view((k.unescaped ? text.data() : begin_) + k.offset, k.size);
      },
      [&](std::size_t i) -> Variant&& { return std::move(values_[f.value_base + i]); }));
  keys_.resize(f.key_base);
  stacks_.key_text.resize(f.key_text_base);
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(f.value_base), values_.end());
  values_.push_back(Variant::FromPlainMap(std::move(map)));
}

bool Decoder::Run() {
  static const char* const kTrue[] = {"in literal true (expecting 'r')",
                                      "in literal true (expecting 'u')",
                                      "in literal true (expecting 'e')"};
  static const char* const kFalse[] = {
      "in literal false (expecting 'a')", "in literal false (expecting 'l')",
      "in literal false (expecting 's')", "in literal false (expecting 'e')"};
  static const char* const kNull[] = {"in literal null (expecting 'u')",
                                      "in literal null (expecting 'l')",
                                      "in literal null (expecting 'l')"};
  enum class State { kValue, kKey, kAfterValue };
  State state = State::kValue;
  values_.reserve(32);
  for (;;) {
    switch (state) {
      case State::kValue: {
        SkipSpace();
        if (p_ == end_) return UnexpectedEnd();
        const char c = *p_;
        if (list_only_ && frames_.empty() && c != '[' && c != 'n') {
          // A top-level value other than an array or null cannot become a list. The text is
          // still read to the end so that a syntax error can take precedence.
          switch (c) {
            case '{':
              TypeError("json: cannot unmarshal object into a list of values");
              break;
            case '"':
              TypeError("json: cannot unmarshal string into a list of values");
              break;
            case 't':
            case 'f':
              TypeError("json: cannot unmarshal bool into a list of values");
              break;
            default:
              if (c == '-' || IsDigit(c)) {
                TypeError("json: cannot unmarshal number into a list of values");
              }
              break;
          }
        }
        state = State::kAfterValue;
        switch (c) {
          case '[':
          case '{': {
            if (frames_.size() >= kMaxDepth) return Invalid("exceeded max depth");
            const bool object = c == '{';
            frames_.push_back(Frame{values_.size(), keys_.size(), stacks_.key_text.size(), object});
            ++p_;
            SkipSpace();
            if (p_ == end_) return UnexpectedEnd();
            if (*p_ == (object ? '}' : ']')) {
              ++p_;
              if (object) {
                CloseObject();
              } else {
                CloseArray();
              }
            } else if (!object) {
              state = State::kValue;
            } else if (*p_ == '"') {
              state = State::kKey;
            } else {
              return Invalid("looking for beginning of object key string");
            }
            break;
          }
          case '"': {
            ++p_;
            std::string s;
            if (!ParseString(&s)) return false;
            values_.emplace_back(std::move(s));
            break;
          }
          case 't':
            if (!Literal("true", kTrue)) return false;
            values_.emplace_back(true);
            break;
          case 'f':
            if (!Literal("false", kFalse)) return false;
            values_.emplace_back(false);
            break;
          case 'n':
            if (!Literal("null", kNull)) return false;
            values_.emplace_back();
            break;
          default:
            if (c != '-' && !IsDigit(c)) return Invalid("looking for beginning of value");
            if (!ParseNumber()) return false;
            break;
        }
        break;
      }
      case State::kKey: {
        ++p_;  // the opening quote
        if (!ParseKey()) return false;
        SkipSpace();
        if (p_ == end_) return UnexpectedEnd();
        if (*p_ != ':') return Invalid("after object key");
        ++p_;
        state = State::kValue;
        break;
      }
      case State::kAfterValue: {
        SkipSpace();
        if (frames_.empty()) {
          if (p_ != end_) return Invalid("after top-level value");
          return true;
        }
        if (p_ == end_) return UnexpectedEnd();
        const char c = *p_;
        if (!frames_.back().object) {
          if (c == ',') {
            ++p_;
            state = State::kValue;
          } else if (c == ']') {
            ++p_;
            CloseArray();
          } else {
            return Invalid("after array element");
          }
        } else if (c == ',') {
          ++p_;
          SkipSpace();
          if (p_ == end_) return UnexpectedEnd();
          if (*p_ != '"') return Invalid("looking for beginning of object key string");
          state = State::kKey;
        } else if (c == '}') {
          ++p_;
          CloseObject();
        } else {
          return Invalid("after object key:value pair");
        }
        break;
      }
    }
  }
}

// Runs `fn` on a decoder over the thread's stacks, or over fresh ones if they are taken.
template <class Fn>
auto WithDecoder(std::string_view text, bool list_only, Fn fn) {
  Stacks& shared = ThreadStacks();
  if (!shared.in_use) {
    Decoder decoder(text, list_only, shared);
    return fn(decoder);
  }
  Stacks own;
  Decoder decoder(text, list_only, own);
  return fn(decoder);
}

}  // namespace

Result<any::List> DecodeJSONList(std::string_view text) {
  return WithDecoder(text, /*list_only=*/true, [](Decoder& decoder) -> Result<any::List> {
    if (!decoder.Run()) return *decoder.syntax_error();
    if (decoder.type_error()) return *decoder.type_error();
    Variant& root = decoder.root();
    if (root.is_null()) return any::List();
    return root.list();
  });
}

Result<any::Variant> DecodeJSONValue(std::string_view text) {
  return WithDecoder(text, /*list_only=*/false, [](Decoder& decoder) -> Result<any::Variant> {
    if (!decoder.Run()) return *decoder.syntax_error();
    if (decoder.type_error()) return *decoder.type_error();
    return std::move(decoder.root());
  });
}

}  // namespace qova::jsontext
