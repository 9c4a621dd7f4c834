#include "qova/jsontext/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qova::jsontext::internal {
namespace {

struct Utf8Case {
  std::string text;
  bool valid;
  char32_t first;  // code point of the first character, when it is well-formed
};

const Utf8Case kUtf8Cases[] = {
    {"", true, 0},
    {"plain ascii", true, 'p'},
    {"\xc3\xa9", true, 0xE9},                 // é
    {"\xe2\x82\xac", true, 0x20AC},           // €
    {"\xf0\x9f\x98\x80", true, 0x1F600},      // U+1F600
    {"\xf4\x8f\xbf\xbf", true, 0x10FFFF},     // U+10FFFF
    {"\xed\x9f\xbf", true, 0xD7FF},           // just below the surrogates
    {"\xee\x80\x80", true, 0xE000},           // just above them
    {"0123456789abcdef\xc3\xa9", true, '0'},  // past a block of plain bytes
    {"\xff", false, 0},                       // never valid
    {"\xc0\x80", false, 0},                   // overlong NUL
    {"\xc1\xbf", false, 0},                   // overlong
    {"\xe0\x80\xaf", false, 0},               // overlong
    {"\xf0\x8f\xbf\xbf", false, 0},           // overlong
    {"\xed\xa0\x80", false, 0},               // surrogate U+D800
    {"\xed\xbf\xbf", false, 0},               // surrogate U+DFFF
    {"\xf4\x90\x80\x80", false, 0},           // above U+10FFFF
    {"\xf5\x80\x80\x80", false, 0},           // above U+10FFFF
    {"\xe2\x82", false, 0},                   // truncated
    {"\xf0\x9f\x98", false, 0},               // truncated
    {"\x80", false, 0},                       // stray continuation
    {"\xc3\x28", false, 0},                   // continuation missing
    {"01234567\x80", false, '0'},             // stray continuation after a block
};

TEST(Utf8Test, ValidityTable) {
  for (const Utf8Case& c : kUtf8Cases) {
    EXPECT_EQ(IsValidUTF8(c.text), c.valid) << ::testing::PrintToString(c.text);
  }
  // A stray continuation after each valid text makes it invalid.
  for (const Utf8Case& c : kUtf8Cases) {
    if (c.valid) {
      EXPECT_FALSE(IsValidUTF8(c.text + "\x80")) << ::testing::PrintToString(c.text);
    }
  }
}

// Walking a text character by character finds it invalid exactly when IsValidUTF8 does, and
// reads the first character's code point.
TEST(Utf8Test, DecodeRuneWalksWhatIsValid) {
  for (const Utf8Case& c : kUtf8Cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.text.data());
    const unsigned char* const end = p + c.text.size();
    bool valid = true;
    for (bool first = true; p < end; first = false) {
      char32_t rune = 0;
      const std::size_t n = DecodeRune(p, end, &rune);
      if (n == 0) {
        valid = false;
        break;
      }
      if (first) {
        EXPECT_EQ(rune, c.first) << ::testing::PrintToString(c.text);
      }
      EXPECT_EQ(n, rune < 0x80 ? 1u : Utf8SequenceLength(p, end));
      p += n;
    }
    EXPECT_EQ(valid, c.valid) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace qova::jsontext::internal
