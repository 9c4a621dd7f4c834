/*
 * Builds the errors the exact reader reports: kSyntax for text that breaks the grammar, kType for
 * a well-formed value that does not fit. The functions returning `const char*` give static text,
 * which callers need not free.
 */
#include "qova/jsontext/decode_errors.h"

#include <string>

#include "qova/jsontext/quote.h"

namespace qova::jsontext::internal {

Error UnexpectedEndError() { return Error("unexpected end of JSON input", ErrorCode::kSyntax); }

// `context` must not be null; Decoder::Fault turns a null one into UnexpectedEndError instead.
Error InvalidCharacterError(unsigned char c, const char* context) {
  return Error("invalid character " + QuoteByte(c) + " " + context, ErrorCode::kSyntax);
}

Error NumberRangeError(std::string_view number) {
  return Error("json: cannot unmarshal number " + std::string(number) + " into a 64-bit float",
               ErrorCode::kType);
}

const char* NotAListMessage(char first) {
  switch (first) {
    case '{':
      return "json: cannot unmarshal object into a list of values";
    case '"':
      return "json: cannot unmarshal string into a list of values";
    case 't':
    case 'f':
      return "json: cannot unmarshal bool into a list of values";
    default:
      if (first == '-' || (first >= '0' && first <= '9')) {
        return "json: cannot unmarshal number into a list of values";
      }
      // Characters that start no value also end here, leaving the grammar steps to raise the
      // syntax error.
      return nullptr;
  }
}

const char* LiteralContext(std::string_view word, int index) {
  static const char* const kTrue[] = {"in literal true (expecting 'r')",
                                      "in literal true (expecting 'u')",
                                      "in literal true (expecting 'e')"};
  static const char* const kFalse[] = {
      "in literal false (expecting 'a')", "in literal false (expecting 'l')",
      "in literal false (expecting 's')", "in literal false (expecting 'e')"};
  static const char* const kNull[] = {"in literal null (expecting 'u')",
                                      "in literal null (expecting 'l')",
                                      "in literal null (expecting 'l')"};
  const char* const* table = word == "true" ? kTrue : word == "false" ? kFalse : kNull;
  // The first letter has already matched, so entry 0 belongs to index 1: "false" with index 3
  // gives "expecting 's'". `index` must stay below the word's length.
  return table[index - 1];
}

}  // namespace qova::jsontext::internal
