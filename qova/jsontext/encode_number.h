// Numbers as the JSON writer writes them. Internal to qova/jsontext.
//
// Integers in decimal. Finite floats from their shortest round-trip digits at their own width:
// in plain form ("100000", "0.000001", "-0") when 1e-6 <= |f| < 1e21 or f is zero, otherwise
// in exponent form with the exponent's leading zeros dropped ("1e-7", "1e+21", "5e-324").
#ifndef QOVA_JSONTEXT_ENCODE_NUMBER_H_
#define QOVA_JSONTEXT_ENCODE_NUMBER_H_

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qova::jsontext::internal {

// Room that each writer below needs at its output.
inline constexpr std::size_t kMaxNumberText = 48;  // with room for whole-word moves

namespace number_detail {

// The eight decimal digits of n < 10^8, leading zeros included, as the values 0 to 9 in the
// bytes of a little-endian word (first digit in the lowest byte): both halves of four digits,
// then the pairs in them, then the digits in those, split in parallel by multiplying with
// reciprocals (exact for these ranges).
inline std::uint64_t EightDigits(std::uint32_t n) {
  const std::uint64_t halves = (n / 10000) | (std::uint64_t{n % 10000} << 32);
  const std::uint64_t hundreds = ((halves * 5243) >> 19) & 0x0000007F0000007Full;
  const std::uint64_t pairs = hundreds | ((halves - hundreds * 100) << 16);
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;
  return tens | ((pairs - tens * 10) << 8);
}

inline constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ull;

// The digits of n < 10^8 without leading zeros (at least one) at o, which has room for eight.
inline char* WriteShortUint(std::uint32_t n, char* o) {
  const std::uint64_t digits = EightDigits(n);
  // Leading zeros are the low zero bytes of the word.
  const int zeros = n == 0 ? 7 : std::countr_zero(digits) / 8;
  const std::uint64_t text = (digits + kAsciiZeros) >> (8 * zeros);
  std::memcpy(o, &text, 8);
  return o + 8 - zeros;
}

// The text of each n < 1000 in the low bytes of a little-endian word, its length in the top
// byte: small numbers (counts, indexes, exponents) are written with one load and one store.
struct SmallNumbers {
  std::uint32_t text[1000];
  constexpr SmallNumbers() : text() {
    for (std::uint32_t n = 0; n < 1000; ++n) {
      const std::uint32_t length = n >= 100 ? 3 : n >= 10 ? 2 : 1;
      std::uint32_t word = length << 24;
      std::uint32_t rest = n;
      for (std::uint32_t i = length; i-- > 0; rest /= 10) word |= ('0' + rest % 10) << (8 * i);
      text[n] = word;
    }
  }
};
inline constexpr SmallNumbers kSmallNumbers;

inline char* WriteSmallUint(std::uint32_t n, char* o) {
  const std::uint32_t word = kSmallNumbers.text[n];
  std::memcpy(o, &word, 4);
  return o + (word >> 24);
}

inline void WriteEightDigits(std::uint32_t n, char* o) {
  const std::uint64_t text = EightDigits(n) + kAsciiZeros;
  std::memcpy(o, &text, 8);
}

}  // namespace number_detail

// The decimal digits of `v` at o, which has room for kMaxNumberText bytes.
inline char* WriteUint(std::uint64_t v, char* o) {
  if constexpr (std::endian::native != std::endian::little) {
    return std::to_chars(o, o + 20, v).ptr;
  }
  using number_detail::WriteEightDigits;
  using number_detail::WriteShortUint;
  constexpr std::uint64_t k1e8 = 100000000;
  if (v < 1000) return number_detail::WriteSmallUint(static_cast<std::uint32_t>(v), o);
  if (v < k1e8) return WriteShortUint(static_cast<std::uint32_t>(v), o);
  if (v < k1e8 * k1e8) {
    o = WriteShortUint(static_cast<std::uint32_t>(v / k1e8), o);
    WriteEightDigits(static_cast<std::uint32_t>(v % k1e8), o);
    return o + 8;
  }
  const std::uint64_t rest = v % (k1e8 * k1e8);
  o = WriteShortUint(static_cast<std::uint32_t>(v / (k1e8 * k1e8)), o);
  WriteEightDigits(static_cast<std::uint32_t>(rest / k1e8), o);
  WriteEightDigits(static_cast<std::uint32_t>(rest % k1e8), o + 8);
  return o + 16;
}

inline char* WriteInt(std::int64_t v, char* o) {
  if (v >= 0) return WriteUint(static_cast<std::uint64_t>(v), o);
  *o++ = '-';
  return WriteUint(0 - static_cast<std::uint64_t>(v), o);
}

// `d` and `f` must be finite.
char* WriteFloat64(double d, char* o);
char* WriteFloat32(float f, char* o);

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_ENCODE_NUMBER_H_
