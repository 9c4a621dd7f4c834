// The reader's error texts, which are part of the wire contract. Internal to qova/jsontext.
#ifndef QOVA_JSONTEXT_DECODE_ERRORS_H_
#define QOVA_JSONTEXT_DECODE_ERRORS_H_

#include <string_view>

#include "qova/any/error.h"

namespace qova::jsontext::internal {

// Where a syntax error was found, as the reading functions report it to the decoder.
struct SyntaxFault {
  // Null: the text ended too early. Otherwise the context of "invalid character <c> <context>",
  // the character being the one the reader stopped at.
  const char* context = nullptr;
};

// "unexpected end of JSON input".
Error UnexpectedEndError();
// "invalid character <c> <context>", with `c` quoted by QuoteByte.
Error InvalidCharacterError(unsigned char c, const char* context);
// "json: cannot unmarshal number <text> into a 64-bit float".
Error NumberRangeError(std::string_view number);
// The type error for a top-level value starting with `first` that cannot become a list of
// values ("json: cannot unmarshal object into a list of values", ...), or nullptr when `first`
// starts no value that a list refuses (an array, null, or no value at all).
const char* NotAListMessage(char first);
// The context for the letter at `index` (1 and up) of the literal `word` ("true", "false" or
// "null") when another character stands there: "in literal true (expecting 'r')", ...
const char* LiteralContext(std::string_view word, int index);

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_DECODE_ERRORS_H_
