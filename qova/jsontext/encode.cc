// The JSON writer. One pass over the value with an explicit stack (no recursion, so nesting
// depth is bounded only by memory), appending to a single output buffer.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qova/jsontext/json.h"
#include "qova/jsontext/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qova::jsontext {
namespace {

using any::Kind;
using any::Variant;

// Nesting depth beyond which the writer starts remembering the containers it is inside.
constexpr std::size_t kStartDetectingCyclesAfter = 1000;

constexpr char kHexDigits[] = "0123456789abcdef";

// True for the bytes that the string rule copies unchanged one by one: 0x20 to 0x7F except
// '"', '\\', '<', '>' and '&'.
constexpr std::array<bool, 256> MakeRawTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7F; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
[[maybe_unused]] constexpr std::array<bool, 256> kRaw = MakeRawTable();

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
      default:  // other control bytes, '<', '>', '&'
        e = {{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]}, 6};
        break;
    }
  }
  return t;
}
constexpr std::array<Escape, 128> kEscapes = MakeEscapes();

// The longest escaped form of one input byte ("\u00XX").
constexpr std::size_t kMaxEscapedPerByte = 6;
// What a Sink starts with at least: a typical call's text fits without growing.
constexpr std::size_t kInitialRoom = 256;

// Room that WriteStringBody may write beyond the escaped text: whole 16-byte blocks and 8-byte
// escapes are stored even when only part of them counts.
constexpr std::size_t kShortSlack = 16;

#if defined(__SSE2__)
// The `n` (< 16) bytes at `p` in a block, followed by zero bytes; reads nothing beyond p + n.
inline __m128i LoadShort(const unsigned char* p, std::size_t n) {
  alignas(16) unsigned char buf[16] = {};
  if (n >= 8) {
    std::memcpy(buf, p, 8);
    std::memcpy(buf + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(buf, p, 4);
    std::memcpy(buf + n - 4, p + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) buf[i] = p[i];
  }
  return _mm_load_si128(reinterpret_cast<const __m128i*>(buf));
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
#endif

// Writes the escaped body of `s` at `o`, which has room for kMaxEscapedPerByte bytes per byte
// of `s` plus kShortSlack; returns the end of what was written.
char* WriteStringBody(std::string_view s, char* o) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  for (;;) {
    // A run of raw bytes.
#if defined(__SSE2__)
    for (;;) {
      const std::size_t left = static_cast<std::size_t>(end - p);
      if (left == 0) return o;
      // Store the whole block; keep what precedes the first byte that needs a look. A short
      // block is padded with zero bytes, which stop the run at its end.
      const __m128i x =
          left >= 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)) : LoadShort(p, left);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
      const unsigned mask = NotRawMask(x);
      if (mask == 0) {
        p += 16;
        o += 16;
        continue;
      }
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      p += k;
      o += k;
      break;
    }
    if (p == end) return o;
#else
    while (p < end && kRaw[*p]) *o++ = static_cast<char>(*p++);
    if (p == end) return o;
#endif
    const unsigned char c = *p;
    if (c < 0x80) {
      const Escape& e = kEscapes[c];
      std::memcpy(o, &e, sizeof e);  // the last byte is `len`, overwritten by what follows
      o += e.len;
      ++p;
      continue;
    }
    // A run of characters beyond ASCII.
    do {
      const std::size_t n = internal::Utf8SequenceLength(p, end);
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
    } while (p < end && *p >= 0x80);
  }
}

// The JSON text being written: a cursor into `out`'s own buffer, which is kept larger than the
// text and cut to size at the end, so that small pieces are stored without a call each.
class Sink {
 public:
  explicit Sink(std::string* out) : out_(out) {
    const std::size_t used = out_->size();
    out_->resize(std::max<std::size_t>(out_->capacity(), used + kInitialRoom));
    p_ = out_->data() + used;
    end_ = out_->data() + out_->size();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Makes room for `n` more bytes at cursor().
  void Reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) Grow(n);
  }
  char*& cursor() { return p_; }
  // After Reserve only.
  void Put(char c) { *p_++ = c; }
  void Write(const char* data, std::size_t n) {
    std::memcpy(p_, data, n);
    p_ += n;
  }
  void Char(char c) {
    Reserve(1);
    *p_++ = c;
  }
  void Append(std::string_view s) {
    Reserve(s.size());
    Write(s.data(), s.size());
  }
  void String(std::string_view s) {
    Reserve(s.size() * kMaxEscapedPerByte + 2 + kShortSlack);
    *p_++ = '"';
    p_ = WriteStringBody(s, p_);
    *p_++ = '"';
  }
  // Cuts `out` to what was written.
  void Finish() { out_->resize(static_cast<std::size_t>(p_ - out_->data())); }

 private:
  void Grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - out_->data());
    out_->resize(std::max(out_->size() * 2, used + n));
    p_ = out_->data() + used;
    end_ = out_->data() + out_->size();
  }

  std::string* out_;
  char* p_;
  char* end_;
};

void AppendBase64(std::string_view data, Sink* out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t n = data.size();
  out->Reserve(2 + (n + 2) / 3 * 4);
  char*& o = out->cursor();
  *o++ = '"';
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | std::uint32_t{in[i + 2]};
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (i + 1 == n) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (i + 2 == n) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  *o++ = '"';
}

template <class Int>
void AppendInt(Int v, std::string* out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, static_cast<std::size_t>(r.ptr - buf));
}

template <class Int>
void AppendInt(Int v, Sink* out) {
  constexpr std::size_t kMaxDigits = 21;  // sign and 20 digits
  out->Reserve(kMaxDigits);
  char*& o = out->cursor();
  o = std::to_chars(o, o + kMaxDigits, v).ptr;
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The plain form of a non-integral `d` with |d| < 2^53 that is the value of a short decimal,
// found without the general shortest-digits search: the fewest fraction digits k for which the
// decimal nearest to d (m / 10^k, m < 2^53) reads back as d. Reading back m / 10^k is one
// correctly rounded division, as in the reader. Since d's rounding interval is symmetric
// (d is not a power of two), the integer nearest to d * 10^k is in it if any integer is, and is
// the candidate closest to d, as the general search would choose. Returns false, having written
// nothing, for powers of two, ties and anything needing more digits.
bool AppendShortDecimal(double d, Sink* out) {
  const double a = std::fabs(d);
  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  if ((bits & ((std::uint64_t{1} << 52) - 1)) == 0) return false;  // a power of two
  constexpr double kLimit = 9007199254740992.0;                    // 2^53
  for (int k = 1; k <= 17; ++k) {
    const double scale = kPowersOfTen[k];
    const double p = a * scale;
    if (p >= kLimit) return false;
    const double err = std::fma(a, scale, -p);  // a * scale == p + err exactly
    // The integer nearest to p + err: 0 <= p - m < 1 and |err| <= 1/2 (p < 2^53), and the sum
    // below rounds monotonically, so comparing it with +-1/2 finds the nearest one.
    double m = static_cast<double>(static_cast<std::int64_t>(p));
    const double t = (p - m) + err;
    if (t == 0.5 || t == -0.5) return false;  // a tie, or too close to tell
    if (t > 0.5) m += 1;
    if (m / scale != a) continue;
    // m has no trailing zero: otherwise k - 1 digits would have read back already.
    char digits[24];
    char* const digits_end =
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(m)).ptr;
    const int n = static_cast<int>(digits_end - digits);
    out->Reserve(48);
    char*& o = out->cursor();
    if (d < 0) *o++ = '-';
    if (n <= k) {
      *o++ = '0';
      *o++ = '.';
      for (int i = n; i < k; ++i) *o++ = '0';
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
    } else {
      std::memcpy(o, digits, static_cast<std::size_t>(n - k));
      o += n - k;
      *o++ = '.';
      std::memcpy(o, digits + n - k, static_cast<std::size_t>(k));
      o += k;
    }
    return true;
  }
  return false;
}

// Writes a finite float: plain form unless `exponent_form`, in both cases from the shortest
// round-trip digits at the float's own width.
template <class F>
void AppendFiniteFloat(F f, bool exponent_form, Sink* out) {
  // Whole numbers below 2^53 (2^24 for 32-bit floats) are their own shortest digits: any other
  // digit string with as few digits is a different integer, at least one unit away.
  constexpr F kExactIntLimit = sizeof(F) == 8 ? F(9007199254740992.0) : F(16777216.0f);
  if (!exponent_form && f > -kExactIntLimit && f < kExactIntLimit &&
      f == static_cast<F>(static_cast<std::int64_t>(f))) {
    if (f == 0 && std::signbit(f)) {
      out->Append("-0");
    } else {
      AppendInt(static_cast<std::int64_t>(f), out);
    }
    return;
  }
  if constexpr (sizeof(F) == 8) {
    if (!exponent_form && AppendShortDecimal(f, out)) return;
  }
  char sci[48];
  const auto r = std::to_chars(sci, sci + sizeof(sci), f, std::chars_format::scientific);
  std::size_t len = static_cast<std::size_t>(r.ptr - sci);
  if (exponent_form) {
    // "1e-07" becomes "1e-7"; positive exponents here are at least 21 and never shortened.
    if (len >= 4 && sci[len - 4] == 'e' && sci[len - 3] == '-' && sci[len - 2] == '0') {
      sci[len - 2] = sci[len - 1];
      --len;
    }
    out->Append(std::string_view(sci, len));
    return;
  }
  // Split "-d.ddde+xx" into sign, digits and decimal exponent.
  std::size_t e = len - 1;
  while (sci[e] != 'e') --e;
  int x = 0;
  for (std::size_t i = e + 2; i < len; ++i) x = x * 10 + (sci[i] - '0');
  if (sci[e + 1] == '-') x = -x;
  const char* p = sci;
  const bool neg = *p == '-';
  if (neg) ++p;
  char digits[24];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    for (++p; p < sci + e; ++p) digits[n++] = *p;
  }

  // Plain form: at most 21 integer digits, or "0." with at most 6 zeros and 17 digits.
  char buf[64];
  char* o = buf;
  if (neg) *o++ = '-';
  if (x < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -x - 1; ++i) *o++ = '0';
    for (int i = 0; i < n; ++i) *o++ = digits[i];
  } else if (n <= x + 1) {
    for (int i = 0; i < n; ++i) *o++ = digits[i];
    for (int i = n; i < x + 1; ++i) *o++ = '0';
  } else {
    for (int i = 0; i <= x; ++i) *o++ = digits[i];
    *o++ = '.';
    for (int i = x + 1; i < n; ++i) *o++ = digits[i];
  }
  out->Append(std::string_view(buf, static_cast<std::size_t>(o - buf)));
}

std::optional<Error> NonFinite(double d) {
  if (std::isnan(d)) return Error("json: unsupported value: NaN", ErrorCode::kUnsupportedValue);
  return Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf",
               ErrorCode::kUnsupportedValue);
}

Error UnsupportedType(std::string_view name) {
  return Error("json: unsupported type: " + std::string(name), ErrorCode::kUnsupportedType);
}

constexpr std::size_t kPrefetchAhead = 4;

// Maps with at most this many members have their keys sorted by insertion.
constexpr std::size_t kInsertionSortMax = 16;

inline void Prefetch(const Variant& v) {
  switch (v.kind()) {
    case Kind::kMapStrAny:
    case Kind::kPlainMap:
      __builtin_prefetch(v.str_map().get());
      break;
    case Kind::kList:
      __builtin_prefetch(v.list().get());
      break;
    default:
      break;
  }
}

class Encoder {
 public:
  explicit Encoder(std::string* out) : out_(out) {}

  // Cuts the output to what was written.
  void Finish() { out_.Finish(); }

  // Writes `root`; on failure returns false with error_ set (output left for the caller to cut).
  bool Run(const Variant& root);

  const std::optional<Error>& error() const { return error_; }

 private:
  using StrEntry = any::StrMapStorage::value_type;

  // A map member with the first eight bytes of its key as a big-endian number (zero-padded), so
  // that most comparisons while sorting need not look at the key's text.
  struct SortedMember {
    std::uint64_t prefix;
    const StrEntry* entry;
  };
  static SortedMember Member(const StrEntry& e) {
    const std::string& k = e.first;
    unsigned char bytes[8] = {};
    std::memcpy(bytes, k.data(), std::min<std::size_t>(k.size(), 8));
    std::uint64_t prefix = 0;
    for (unsigned char b : bytes) prefix = (prefix << 8) | b;
    return SortedMember{prefix, &e};
  }
  // Unsigned byte order of the keys. Equal prefixes (a key shorter than eight bytes is padded
  // with zeros, so "a" and "a\0" tie) fall back to the whole text.
  static bool KeyLess(const SortedMember& a, const SortedMember& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.entry->first < b.entry->first;
  }

  struct Frame {
    Kind kind;             // kList, kMapStrAny/kPlainMap, kKeyedMap or kRef
    bool tracked;          // registered in seen_
    std::size_t index;     // next member to write
    std::size_t count;     // number of members
    std::size_t begin;     // list: unused; maps: start of this map's entries in the arena
    const void* identity;  // what seen_ holds for this frame
    const Variant* items;  // list elements
  };

  struct Identity {
    const void* ptr;
    std::size_t len;
    bool operator==(const Identity& o) const { return ptr == o.ptr && len == o.len; }
  };
  struct IdentityHash {
    std::size_t operator()(const Identity& i) const {
      return std::hash<const void*>()(i.ptr) ^ (i.len * 0x9E3779B97F4A7C15ull);
    }
  };

  // Writes one value; a non-empty container or a reference pushes a frame instead of being
  // finished. Returns false on error.
  bool Emit(const Variant& v, const Variant** next);
  bool Push(Kind kind, const void* identity, std::size_t len, Frame frame);
  void Pop();
  bool Fail(Error e) {
    error_ = std::move(e);
    return false;
  }

  Sink out_;
  std::vector<Frame> frames_;
  std::vector<SortedMember> str_entries_;                              // sorted members of maps
  std::vector<std::pair<std::string, const Variant*>> keyed_entries_;  // keyed maps, as text
  std::unordered_set<Identity, IdentityHash> seen_;
  std::optional<Error> error_;
};

bool Encoder::Push(Kind kind, const void* identity, std::size_t len, Frame frame) {
  frame.kind = kind;
  frame.identity = identity;
  frame.tracked = false;
  if (frames_.size() >= kStartDetectingCyclesAfter) {
    if (!seen_.insert(Identity{identity, len}).second) {
      return Fail(Error(
          std::string("json: unsupported value: encountered a cycle via ") + any::KindName(kind),
          ErrorCode::kUnsupportedValue));
    }
    frame.tracked = true;
  }
  frames_.push_back(frame);
  return true;
}

void Encoder::Pop() {
  const Frame& f = frames_.back();
  if (f.tracked) {
    seen_.erase(Identity{f.identity, f.kind == Kind::kList ? f.count : 0});
  }
  if (f.kind == Kind::kMapStrAny || f.kind == Kind::kPlainMap) {
    str_entries_.resize(f.begin);
  } else if (f.kind == Kind::kKeyedMap) {
    keyed_entries_.resize(f.begin);
  }
  frames_.pop_back();
}

bool Encoder::Emit(const Variant& v, const Variant** next) {
  *next = nullptr;
  Sink& out = out_;
  switch (v.kind()) {
    case Kind::kNull:
      out.Append("null");
      return true;
    case Kind::kBool:
      if (v.as_bool()) {
        out.Append("true");
      } else {
        out.Append("false");
      }
      return true;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      AppendInt(v.as_int(), &out);
      return true;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      AppendInt(v.as_uint(), &out);
      return true;
    case Kind::kFloat64: {
      const double d = v.as_float64();
      if (!std::isfinite(d)) return Fail(*NonFinite(d));
      const double a = std::fabs(d);
      AppendFiniteFloat(d, a != 0 && (a < 1e-6 || a >= 1e21), &out);
      return true;
    }
    case Kind::kFloat32: {
      const float f = v.as_float32();
      if (!std::isfinite(f)) return Fail(*NonFinite(f));
      const float a = std::fabs(f);
      AppendFiniteFloat(f, a != 0 && (a < 1e-6f || a >= 1e21f), &out);
      return true;
    }
    case Kind::kText:
      out.String(v.text());
      return true;
    case Kind::kBytes: {
      const any::ByteString& b = v.bytes();
      if (b == nullptr) {
        out.Append("null");
      } else {
        AppendBase64(*b, &out);
      }
      return true;
    }
    case Kind::kList: {
      const any::List& l = v.list();
      if (l == nullptr) {
        out.Append("null");
        return true;
      }
      if (l->empty()) {
        out.Append("[]");
        return true;
      }
      Frame f{};
      f.count = l->size();
      f.items = l->data();
      if (!Push(Kind::kList, l.get(), l->size(), f)) return false;
      out.Char('[');
      return true;
    }
    case Kind::kMapStrAny:
    case Kind::kPlainMap: {
      const any::StrMap& m = v.str_map();
      if (m == nullptr) {
        out.Append("null");
        return true;
      }
      if (m->empty()) {
        out.Append("{}");
        return true;
      }
      Frame f{};
      f.count = m->size();
      f.begin = str_entries_.size();
      if (!Push(v.kind(), m.get(), 0, f)) return false;
      for (const StrEntry& e : *m) str_entries_.push_back(Member(e));
      const auto first = str_entries_.begin() + static_cast<std::ptrdiff_t>(f.begin);
      if (m->sorted()) {
        // Already in key order.
      } else if (f.count <= kInsertionSortMax) {
        // Typical objects are small: a plain insertion sort beats the general one there.
        for (auto it = first + 1; it != str_entries_.end(); ++it) {
          const SortedMember x = *it;
          auto j = it;
          for (; j != first && KeyLess(x, *(j - 1)); --j) *j = *(j - 1);
          *j = x;
        }
      } else {
        std::sort(first, str_entries_.end(), KeyLess);
      }
      out.Char('{');
      return true;
    }
    case Kind::kKeyedMap: {
      const any::KeyedMap& m = v.keyed_map();
      if (m == nullptr) {
        out.Append("null");
        return true;
      }
      for (const auto& [key, value] : *m) {
        if (key.kind() != Kind::kInt && !any::IsSizedInt(key.kind())) {
          return Fail(UnsupportedType(any::KindName(Kind::kKeyedMap)));
        }
      }
      if (m->empty()) {
        out.Append("{}");
        return true;
      }
      Frame f{};
      f.count = m->size();
      f.begin = keyed_entries_.size();
      if (!Push(Kind::kKeyedMap, m.get(), 0, f)) return false;
      for (const auto& [key, value] : *m) {
        std::string text;
        if (any::IsUnsignedSizedInt(key.kind())) {
          AppendInt(key.as_uint(), &text);
        } else {
          AppendInt(key.as_int(), &text);
        }
        keyed_entries_.emplace_back(std::move(text), &value);
      }
      std::stable_sort(keyed_entries_.begin() + static_cast<std::ptrdiff_t>(f.begin),
                       keyed_entries_.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out.Char('{');
      return true;
    }
    case Kind::kRef: {
      const any::Ref& r = v.ref();
      if (r == nullptr) {
        out.Append("null");
        return true;
      }
      Frame f{};
      if (!Push(Kind::kRef, r.get(), 0, f)) return false;
      *next = r.get();  // the referenced value is written in place of the reference
      return true;
    }
    case Kind::kOther: {
      const any::OtherPtr& o = v.other();
      std::optional<std::string> json = o ? o->JSON() : std::nullopt;
      if (!json) return Fail(UnsupportedType(o ? o->TypeName() : any::KindName(Kind::kOther)));
      out.Append(*json);
      return true;
    }
  }
  return Fail(UnsupportedType(any::KindName(v.kind())));
}

bool Encoder::Run(const Variant& root) {
  const Variant* v = &root;
  for (;;) {
    while (v != nullptr) {
      if (!Emit(*v, &v)) return false;
    }
    // Find the next member to write, closing finished containers on the way.
    for (;;) {
      if (frames_.empty()) return true;
      Frame& f = frames_.back();
      if (f.index < f.count) {
        const std::size_t i = f.index++;
        switch (f.kind) {
          case Kind::kList:
            if (i != 0) out_.Char(',');
            v = &f.items[i];
            // Lists of containers are walked by pointer chasing; ask for the storage of an
            // element a little ahead so that its cache misses overlap with this one's work.
            if (i + kPrefetchAhead < f.count) Prefetch(f.items[i + kPrefetchAhead]);
            break;
          case Kind::kKeyedMap: {
            if (i != 0) out_.Char(',');
            const auto& entry = keyed_entries_[f.begin + i];
            out_.String(entry.first);
            out_.Char(':');
            v = entry.second;
            break;
          }
          default: {  // text-keyed maps
            if (i != 0) out_.Char(',');
            const StrEntry* entry = str_entries_[f.begin + i].entry;
            out_.String(entry->first);
            out_.Char(':');
            v = &entry->second;
            break;
          }
        }
        break;
      }
      if (f.kind == Kind::kList) {
        out_.Char(']');
      } else if (f.kind != Kind::kRef) {
        out_.Char('}');
      }
      Pop();
    }
  }
}

}  // namespace

void AppendJSONString(std::string_view s, std::string* out) {
  Sink sink(out);
  sink.String(s);
  sink.Finish();
}

Status AppendJSON(const any::Variant& v, std::string* out) {
  const std::size_t old_size = out->size();
  Encoder encoder(out);
  if (!encoder.Run(v)) {
    out->resize(old_size);
    return *encoder.error();
  }
  encoder.Finish();
  return Status::Ok();
}

Result<std::string> EncodeJSON(const any::Variant& v) {
  std::string out;
  Status s = AppendJSON(v, &out);
  if (!s.ok()) return s.error();
  return out;
}

}  // namespace qova::jsontext
