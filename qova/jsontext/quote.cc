/*
 * Turns text or a single byte into a quoted, escaped form for messages. QuoteText decodes its
 * input one character at a time, while QuoteByte takes its byte directly as a code point; both
 * hand the result to AppendQuotedRune, which picks a backslash escape, the character itself or a
 * hexadecimal escape. The helpers append to a string that the caller owns, and no state is kept
 * between calls.
 */
#include "qova/jsontext/quote.h"

#include <cstdint>

#include "qova/jsontext/utf8.h"

namespace qova::jsontext::internal {
namespace {

// Format characters, separators (every space but the ASCII one included) and private or
// non-characters: valid UTF-8 that a reader cannot see or cannot tell from a plain space, so it
// is escaped.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) return false;
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F ||
      r == 0x3000) {
    return false;
  }
  if (r == 0xAD || r == 0x61C || r == 0x180E) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E)) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  return true;
}

// Works from the highest hex digit down, so leading zeros are kept: 0xAD with 4 digits is shifted
// by 12, 8, 4 and 0 and gives 00ad. Bits above `digits` digits would be lost, so the caller must
// pick a width that fits the value.
void AppendHex(const char* prefix, std::uint32_t value, int digits, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out->push_back(kHex[(value >> shift) & 0xF]);
}

void AppendUtf8(char32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Appends the character `r` as it appears between two `quote` characters.
void AppendQuotedRune(char32_t r, char quote, std::string* out) {
  // Has to come before the IsPrintable test, which accepts both of these characters and would let
  // them through unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  switch (r) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  if (IsPrintable(r)) {
    AppendUtf8(r, out);
  } else if (r < 0x80) {
    AppendHex("\\x", r, 2, out);
  } else if (r < 0x10000) {
    AppendHex("\\u", r, 4, out);
  } else {
    AppendHex("\\U", r, 8, out);
  }
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p < end) {
    char32_t rune = 0;
    const std::size_t len = DecodeRune(p, end, &rune);
    if (len == 0) {
      // Skips just this one byte and decodes again from the next, so a bad sequence gives one
      // escape per rejected byte: C0 AF becomes \xc0\xaf.
      AppendHex("\\x", *p++, 2, &out);
      continue;
    }
    AppendQuotedRune(rune, '"', &out);
    p += len;
  }
  out += '"';
  return out;
}

std::string QuoteByte(unsigned char c) {
  std::string out = "'";
  AppendQuotedRune(c, '\'', &out);
  out += '\'';
  return out;
}

}  // namespace qova::jsontext::internal
