/*
 * Checks the two quoting functions against tables of inputs and exact expected outputs, covering
 * named escapes, hexadecimal escapes of each width, malformed UTF-8 and the choice of which quote
 * character is escaped.
 */
#include "qova/jsontext/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qova::jsontext::internal {
namespace {

TEST(QuoteTextTest, QuotesAndEscapes) {
  // Raw strings on the right show the escapes as a reader sees them; printable non-ASCII results
  // use ordinary literals because their bytes must be real. The NUL case passes its length, 4,
  // since a plain C string would end before the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"model", R"("model")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0", 4) + "\x1f\x7f", R"("nul\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xc2\x85 \xc2\xad \xe2\x80\xa8", R"("\u0085 \u00ad \u2028")"},
      // Spaces other than the ASCII one cannot be told from it when printed.
      {"a\u00a0b\u2003c\u3000", R"("a\u00a0b\u2003c\u3000")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use, above U+FFFF
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // printable, above U+FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteText(in), want) << want;
}

TEST(QuoteByteTest, TakesTheByteAsACodePoint) {
  const std::pair<unsigned char, std::string> cases[] = {
      {'a', "'a'"},          {'\'', R"('\'')"},    {'"', R"('"')"},       {'\\', R"('\\')"},
      {'\n', R"('\n')"},     {'\t', R"('\t')"},    {'\v', R"('\v')"},     {0x00, R"('\x00')"},
      {0x1F, R"('\x1f')"},   {0x7F, R"('\x7f')"},  {0x80, R"('\u0080')"}, {0x9F, R"('\u009f')"},
      {0xA0, R"('\u00a0')"},  // no-break space
      {0xAD, R"('\u00ad')"},  // soft hyphen
      {0xA1, "'\xc2\xa1'"},  {0xE9, "'\xc3\xa9'"}, {0xFF, "'\xc3\xbf'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteByte(in), want) << want;
}

}  // namespace
}  // namespace qova::jsontext::internal
