// Quoting of text and of single bytes for messages: printable characters stay as they are, the
// rest is escaped, so that what a message shows can be told apart and pasted back. Internal to
// the library (not installed).
#ifndef QOVA_JSONTEXT_QUOTE_H_
#define QOVA_JSONTEXT_QUOTE_H_

#include <string>
#include <string_view>

namespace qova::jsontext::internal {

// `text` in double quotes, with a backslash escape for a double quote, a backslash, and each
// control, other non-printable or invalid UTF-8 byte sequence inside it (\n, \t, ..., \x01,
// \u00ad, \U000f0000; an invalid byte as \xff); printable UTF-8 is kept as it is.
std::string QuoteText(std::string_view text);

// The byte `c` in single quotes, taken as the code point of the same number and escaped as
// QuoteText escapes a character, except that a single quote is escaped and a double quote is
// not: 'a', '\'', '"', '\n', '\x00', '\u0085', 'é' (for 0xE9).
std::string QuoteByte(unsigned char c);

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_QUOTE_H_
