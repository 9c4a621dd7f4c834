#include "qova/any/any.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "qova/any/text.h"

namespace qova::any {
namespace {

bool IsDecDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDecDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// The text in double quotes, with backslash escapes for quotes, backslashes and control bytes.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        q.append("\\\"");
        break;
      case '\\':
        q.append("\\\\");
        break;
      case '\n':
        q.append("\\n");
        break;
      case '\r':
        q.append("\\r");
        break;
      case '\t':
        q.append("\\t");
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          q.append("\\x");
          q.push_back(kHex[u >> 4]);
          q.push_back(kHex[u & 0xf]);
        } else {
          q.push_back(c);
        }
    }
  }
  q.push_back('"');
  return q;
}

Error SyntaxError(std::string_view text) {
  return Error("cannot convert " + Quote(text) + " to a number: invalid syntax",
               ErrorCode::kSyntax);
}

Error RangeError(std::string_view text) {
  return Error("cannot convert " + Quote(text) + " to a number: value out of range",
               ErrorCode::kRange);
}

// Scans digits from s[*p] on, with at most one "." when allow_dot. A "_" must have a digit
// right before it (or stand where prev_is_digit says the start counts as one, just after "0x")
// and a digit right after it. Returns false on a misplaced "_"; stops at any other character.
template <bool (*IsDigit)(char)>
bool ScanDigits(std::string_view s, size_t* p, bool allow_dot, bool prev_is_digit, int* digits,
                bool* underscore) {
  bool dot = false;
  size_t i = *p;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (IsDigit(c)) {
      ++*digits;
      prev_is_digit = true;
    } else if (c == '_') {
      if (!prev_is_digit || i + 1 >= n || !IsDigit(s[i + 1])) return false;
      *underscore = true;
      prev_is_digit = false;
    } else if (c == '.' && allow_dot && !dot) {
      dot = true;
      prev_is_digit = false;
    } else {
      break;
    }
    ++i;
  }
  *p = i;
  return true;
}

// The exponent digits of a from_chars-ready text, saturated far beyond any float's range.
long ExponentValue(std::string_view s) {
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long e = 0;
  for (; i < s.size(); ++i) {
    if (e < 1'000'000'000) e = e * 10 + (s[i] - '0');
  }
  return neg ? -e : e;
}

// For a text that from_chars found out of range, tells overflow from underflow: the position of
// the leading non-zero digit relative to the point, plus the exponent, in powers of the
// exponent's base. Overflow lies above 10^308 (2^1024), underflow below 10^-323 (2^-1074), so
// the sign of that order tells them apart.
bool IsOverflow(std::string_view cleaned, bool hex) {
  const char exp_letter = hex ? 'p' : 'e';
  size_t e = 0;
  while (e < cleaned.size() && Lower(cleaned[e]) != exp_letter) ++e;
  const std::string_view mantissa = cleaned.substr(0, e);
  const long exponent = e < cleaned.size() ? ExponentValue(cleaned.substr(e + 1)) : 0;
  const long weight = hex ? 4 : 1;
  long order = 0;
  bool after_point = false, found = false;
  for (char c : mantissa) {
    if (c == '.') {
      after_point = true;
    } else if (!found && c == '0') {
      if (after_point) order -= weight;
    } else {
      found = true;
      if (!after_point) order += weight;
    }
  }
  return order + exponent > 0;
}

}  // namespace

Result<double> ReadNumber(std::string_view text) {
  const size_t n = text.size();
  size_t p = 0;
  bool negative = false, has_sign = false;
  if (p < n && (text[p] == '+' || text[p] == '-')) {
    has_sign = true;
    negative = text[p] == '-';
    ++p;
  }
  if (p >= n) return SyntaxError(text);

  const char first = Lower(text[p]);
  if (first == 'i' || first == 'n') {
    const std::string_view word = text.substr(p);
    if (EqualsLower(word, "inf") || EqualsLower(word, "infinity")) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    if (!has_sign && EqualsLower(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
    return SyntaxError(text);
  }

  const bool hex = n - p >= 2 && text[p] == '0' && Lower(text[p + 1]) == 'x';
  const size_t body = hex ? p + 2 : p;  // what from_chars reads, underscores aside
  size_t i = body;
  int digits = 0, exp_digits = 0;
  bool underscore = false;
  bool scanned = hex ? ScanDigits<IsHexDigit>(text, &i, true, true, &digits, &underscore)
                     : ScanDigits<IsDecDigit>(text, &i, true, false, &digits, &underscore);
  if (!scanned || digits == 0) return SyntaxError(text);
  if (i < n && Lower(text[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!ScanDigits<IsDecDigit>(text, &i, false, false, &exp_digits, &underscore) ||
        exp_digits == 0) {
      return SyntaxError(text);
    }
  } else if (hex) {
    return SyntaxError(text);  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != n) return SyntaxError(text);

  std::string stripped;
  std::string_view cleaned = text.substr(body);
  if (underscore) {
    stripped.reserve(cleaned.size());
    for (char c : cleaned) {
      if (c != '_') stripped.push_back(c);
    }
    cleaned = stripped;
  }

  double value = 0;
  const auto [ptr, ec] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (IsOverflow(cleaned, hex)) return RangeError(text);
    value = 0;
  } else if (ec != std::errc() || ptr != cleaned.data() + cleaned.size()) {
    return SyntaxError(text);
  } else if (std::isinf(value)) {
    return RangeError(text);
  }
  return negative ? -value : value;
}

std::int64_t RoundToInt64(double f) {
  if (!std::isfinite(f)) return 0;
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // From 2^52 on every double is a whole number; below it, round the fraction by hand so the
  // result does not depend on the floating-point rounding mode.
  if (std::fabs(f) >= 4503599627370496.0) return static_cast<std::int64_t>(f);
  const double t = std::trunc(f);
  auto i = static_cast<std::int64_t>(t);
  const double frac = f - t;  // exact
  if (frac > 0.5 || (frac == 0.5 && (i & 1) != 0)) {
    ++i;
  } else if (frac < -0.5 || (frac == -0.5 && (i & 1) != 0)) {
    --i;
  }
  return i;
}

Result<double> Any::TryCFloat64() const {
  const Variant& v = value_;
  switch (v.kind()) {
    case Kind::kNull:
      return 0;
    case Kind::kFloat64:
      return v.as_float64();
    // An integer's decimal text read back is the float nearest to it: the conversion itself.
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return static_cast<double>(v.as_int());
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return static_cast<double>(v.as_uint());
    case Kind::kFloat32: {
      // Through the 32-bit shortest digits, so 0.1f gives 0.1 rather than 0.10000000149...
      const float f = v.as_float32();
      if (!std::isfinite(f)) return static_cast<double>(f);
      char buf[32];
      const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
      double d = 0;
      std::from_chars(buf, res.ptr, d);
      return d;
    }
    case Kind::kText:
      return ReadNumber(v.text());
    default:
      return ReadNumber(DefaultText(v));
  }
}

Result<std::int64_t> Any::TryCInt() const {
  if (value_.kind() == Kind::kInt) return value_.as_int();
  Result<double> f = TryCFloat64();
  if (!f.ok()) return f.error();
  return RoundToInt64(f.value());
}

double Any::CFloat64() const { return TryCFloat64().ValueOrThrow(); }

std::int64_t Any::CInt() const {
  if (value_.kind() == Kind::kInt) return value_.as_int();
  return RoundToInt64(CFloat64());
}

}  // namespace qova::any
