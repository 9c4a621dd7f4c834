#include "qova/jsontext/decode_fast.h"

#include <gtest/gtest.h>

#include <string>

#include "qova/jsontext/decode_exact.h"
#include "qova/jsontext/json.h"

namespace qova::jsontext::internal {
namespace {

// Texts that simdjson reads differently from the exact reader, or not at all: the fast reading
// must leave each of them to the exact one.
TEST(DecodeFastTest, LeavesWhatItReadsDifferentlyToTheExactReader) {
  const std::string cases[] = {
      "[-0]",
      "[0,{\"a\":-0}]",
      "[18446744073709551616]",
      "[1e400]",
      "[\"\\ud800\"]",
      "[\"\\udc00x\"]",
      "[\"a\xff\"]",
      std::string(1025, '[') + std::string(1025, ']'),
      "[1,]",
      "",
      "\xef\xbb\xbf[]",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(DecodeFast(text, /*list_only=*/false).has_value()) << text.substr(0, 40);
  }
  // A top-level value that is not a list is left to the exact reader's type error.
  EXPECT_FALSE(DecodeFast("{}", /*list_only=*/true).has_value());
  EXPECT_FALSE(DecodeFast("5", /*list_only=*/true).has_value());
}

TEST(DecodeFastTest, ReadsPlainDocumentsAsTheExactReaderDoes) {
  std::string wide = "[{";  // more members than the readers keep on their stacks' first room
  for (int i = 60; i > 0; --i)
    wide += "\"k" + std::to_string(i % 45) + "\":[" + std::to_string(i) + "],";
  wide += "\"k0\":{}}]";
  const std::string cases[] = {
      wide,
      // Earlier values of repeated keys, of every kind, are replaced whole, and what follows
      // them is still read.
      R"([{"a":[1,[2,{"a":3}]],"b":2,"a":{"x":[{}]},"c":-1.5e3,"a":"s","a":7,"d":true},3])",
      R"([{"k":{"k":1,"k":2},"k":{"k":[3],"k":{"k":4}}},{"z":1,"y":2},{"z":3,"y":4}])",
      // Keys longer than a map member holds itself, keys alike in their first eight bytes.
      R"([{"a much longer key than fifteen bytes":1,"abcdefgh_b":2,"abcdefgh_a":3,"":4}])",
      R"([[],{},[[]],[{}],{"a":[]},{"a":{}}])",
      "[]",
      "null",
      "[-0.0,0,-1,18446744073709551615,-9223372036854775808,1.5e-300,4.9e-324]",
      R"([{"b":1,"a":[true,false,null],"b":{"c":"\ud83d\ude00\u00e9\n"}},"x"])",
      "[\"caf\xc3\xa9\",\"\\u0000\"]",
      "-0.0",
  };
  for (const std::string& text : cases) {
    auto fast = DecodeFast(text, /*list_only=*/text != "-0.0");
    ASSERT_TRUE(fast.has_value()) << text;
    auto exact = DecodeExact(text, /*list_only=*/text != "-0.0");
    ASSERT_TRUE(exact.ok()) << text;
    EXPECT_EQ(EncodeJSON(*fast).value(), EncodeJSON(exact.value()).value()) << text;
    EXPECT_EQ(*fast, exact.value()) << text;
  }
}

}  // namespace
}  // namespace qova::jsontext::internal

namespace qova::jsontext::internal {
namespace {

TEST(FastReadingPaysTest, OnlyForTextsDenseInEscapesOrCharactersBeyondAscii) {
  std::string records = "[";
  while (records.size() < 4096) records += R"({"id":1,"name":"alpha bravo","tags":["x"]},)";
  records += "null]";
  std::string escaped = "[";
  while (escaped.size() < 4096)
    escaped += R"("tab\there caf)"
               "\xc3\xa9"
               R"(",)";
  escaped += "null]";
  EXPECT_FALSE(FastReadingPays(records));
  EXPECT_TRUE(FastReadingPays(escaped));
  EXPECT_FALSE(FastReadingPays(R"(["\t\t\t\t"])"));  // too short to pay for simdjson's set-up
  // One special byte in 64 is enough, one in 128 is not.
  const std::string block63(63, ' ');
  std::string sparse = "[", dense = "[";
  for (int i = 0; i < 64; ++i) {
    dense += "\"\\n\"" + block63.substr(4) + ",";
    sparse += "\"\\n\"" + block63.substr(4) + "," + block63 + " ";
  }
  dense += "0]";
  sparse += "0]";
  EXPECT_TRUE(FastReadingPays(dense));
  EXPECT_FALSE(FastReadingPays(sparse));

  // Past 16 KiB the text is judged by samples spread over all of it: dense or plain throughout
  // is judged as when counted whole, and so is a text plain in its first half only.
  auto repeat = [](const std::string& piece, std::size_t size) {
    std::string text = "[";
    while (text.size() < size) text += piece;
    return text + "null]";
  };
  const std::string record = R"({"id":1,"name":"alpha bravo","tags":["x"]},)";
  const std::string escaped_piece = R"("tab\there caf)"
                                    "\xc3\xa9"
                                    R"(",)";
  EXPECT_FALSE(FastReadingPays(repeat(record, 1 << 20)));
  EXPECT_TRUE(FastReadingPays(repeat(escaped_piece, 1 << 20)));
  std::string half = repeat(record, 32 << 10);
  half.pop_back();  // "]"
  half += "," + repeat(escaped_piece, 32 << 10).substr(1);
  EXPECT_TRUE(FastReadingPays(half));
}

}  // namespace
}  // namespace qova::jsontext::internal
