// A first reading of JSON text through simdjson, for the texts where it and the exact reader
// (decode.cc) agree. Internal to qova/jsontext.
#ifndef QOVA_JSONTEXT_DECODE_FAST_H_
#define QOVA_JSONTEXT_DECODE_FAST_H_

#include <optional>
#include <string_view>

#include "qova/any/variant.h"

namespace qova::jsontext::internal {

// The value of `text` when simdjson reads it without error and nothing in it is read
// differently by the exact reader; nullopt otherwise, and then only the exact reader can say
// what `text` holds (a value or an error). With `list_only`, gives a value only for a top-level
// array or null.
std::optional<any::Variant> DecodeFast(std::string_view text, bool list_only);

// Whether the fast reading is likely to beat the exact reader on `text`. simdjson unescapes and
// checks UTF-8 by blocks, where the exact reader looks at each escape and each character beyond
// ASCII on its own; on everything else (structure, numbers, plain strings) the two cost about
// the same, and simdjson's fixed cost per text and its tape walk tip the balance the other way.
// So: texts of some size with at least one backslash in every 64 bytes, or one byte beyond
// ASCII in every 16, or a mix of the two weighed so (counted in the whole of a text up to
// 16 KiB, in samples spread over a longer one).
bool FastReadingPays(std::string_view text);

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_DECODE_FAST_H_
