// Any's number reading on arbitrary text, and the float texts read back.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_targets.h"
#include "qova/any/any.h"
#include "qova/any/error.h"
#include "qova/any/text.h"
#include "qova/any/variant.h"
#include "qova/testing/same_value.h"

namespace qova::fuzz {

namespace {

using any::Any;
using any::Variant;

std::string Show(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 120)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return "\"" + out + "\"";
}

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// True when `s` is a plain decimal or hexadecimal float without underscores, in a form that
// both the number syntax and strtod take to mean the same thing.
bool PlainNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  std::size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i], hex)) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  const char exp_lower = hex ? 'p' : 'e';
  if (i == s.size()) return !hex;
  if (s[i] != exp_lower && s[i] != exp_lower - 'a' + 'A') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t exp_digits = 0;
  for (; i < s.size() && IsDigit(s[i], false); ++i) ++exp_digits;
  return exp_digits > 0 && exp_digits < 12 && i == s.size();
}

// ReadNumber, CFloat64 and CInt on one text; they must agree with each other.
std::optional<double> ReadAll(std::string_view text) {
  Result<double> r = any::ReadNumber(text);
  if (!r.ok()) {
    Check(r.error().code() == ErrorCode::kSyntax || r.error().code() == ErrorCode::kRange,
          "ReadNumber failed with an unexpected code for " + Show(text));
    Check(!r.error().message().empty(), "ReadNumber failed without a message");
  }
  const Any a(Variant{std::string(text)});
  std::optional<double> f;
  try {
    f = a.CFloat64();
    Check(r.ok() && testing::SameBits(*f, r.value()), "CFloat64 and ReadNumber differ on " + Show(text));
    Check(testing::SameBits(a.CFloat(), *f), "CFloat and CFloat64 differ");
  } catch (const Error& e) {
    Check(!r.ok() && e.message() == r.error().message(),
          "CFloat64 raised, ReadNumber did not, on " + Show(text));
  }
  try {
    const std::int64_t i = a.CInt();
    Check(f.has_value() && i == any::RoundToInt64(*f), "CInt is not the rounded CFloat64");
  } catch (const Error& e) {
    Check(!f.has_value() && e.message() == r.error().message(), "CInt raised another error");
  }
  return r.ok() ? std::optional<double>(r.value()) : std::nullopt;
}

// The rounding of CInt against the C library's nearest-even rounding.
void CheckRound(double f) {
  const std::int64_t got = any::RoundToInt64(f);
  std::int64_t want = 0;
  if (std::isnan(f) || std::isinf(f)) {
    want = 0;
  } else if (f >= 0x1p63) {
    want = std::numeric_limits<std::int64_t>::max();
  } else if (f < -0x1p63) {
    want = std::numeric_limits<std::int64_t>::min();
  } else {
    want = static_cast<std::int64_t>(std::nearbyint(f));
  }
  Check(got == want, "RoundToInt64(" + any::FloatText(f) + ") = " + std::to_string(got));
}

// FloatText must read back, through ReadNumber, as the very same float.
void CheckFloatTextRoundTrip(double f) {
  const std::string text = any::FloatText(f);
  Result<double> back = any::ReadNumber(text);
  Check(back.ok() && testing::SameBits(back.value(), f), "FloatText does not read back: " + text);
  Check(any::DefaultText(Variant(f)) == text, "DefaultText of a float is not FloatText");
  CheckRound(f);
  if (std::isfinite(f)) {
    // CFloat64 of the text, then CInt of the float, gives the same integer.
    Check(Any(Variant(text)).CInt() == Any(Variant(f)).CInt(), "CInt of " + text + " differs");
  }
}

void CheckFloat32TextRoundTrip(float g) {
  const std::string text = any::Float32Text(g);
  Result<double> back = any::ReadNumber(text);
  Check(back.ok(), "Float32Text does not read: " + text);
  if (!std::isfinite(g)) {
    Check(testing::SameBits(back.value(), static_cast<double>(g)), "Float32Text does not read: " + text);
    return;
  }
  float direct = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), direct);
  Check(ec == std::errc() && end == text.data() + text.size(), "Float32Text is no float: " + text);
  Check(std::memcmp(&direct, &g, sizeof g) == 0, "Float32Text does not read back: " + text);
  Check(testing::SameBits(Any(Variant(g)).CFloat64(), back.value()), "CFloat64 of a float32 differs");
}

}  // namespace

void NumberOne(std::string_view text) {
  std::optional<double> f = ReadAll(text);

  if (PlainNumber(text)) {
    // The C library's reader rounds correctly too; both must give the same float.
    const std::string copy(text);
    errno = 0;
    char* end = nullptr;
    const double want = std::strtod(copy.c_str(), &end);
    Check(end == copy.c_str() + copy.size(), "strtod stops early on " + Show(text));
    if (std::isinf(want)) {
      Check(!f.has_value(), "ReadNumber accepts an out-of-range number: " + Show(text));
    } else {
      Check(f.has_value() && testing::SameBits(*f, want),
            "ReadNumber and strtod differ on " + Show(text) + ": " + any::FloatText(want));
    }
  }

  if (f) CheckFloatTextRoundTrip(*f);

  // The leading bytes as the bits of a double and of a float.
  if (text.size() >= 8) {
    double bits64 = 0;
    std::memcpy(&bits64, text.data(), 8);
    CheckFloatTextRoundTrip(bits64);
  }
  if (text.size() >= 4) {
    float bits32 = 0;
    std::memcpy(&bits32, text.data(), 4);
    CheckFloat32TextRoundTrip(bits32);
  }
}

}  // namespace qova::fuzz
