// Reading one JSON number. Internal to qova/jsontext.
#ifndef QOVA_JSONTEXT_DECODE_NUMBER_H_
#define QOVA_JSONTEXT_DECODE_NUMBER_H_

#include "qova/jsontext/decode_errors.h"

namespace qova::jsontext::internal {

// Reads the number at `p` (which is on a '-' or a digit) as the nearest 64-bit float and moves
// `p` past it. A number beyond the largest finite float sets *out_of_range and reads as 0; one
// too small for any float reads as 0 of its sign. On a syntax error gives false with *fault set
// and `p` on the offending character (or at `end`).
bool ReadNumber(const char*& p, const char* end, double* value, bool* out_of_range,
                SyntaxFault* fault);

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_DECODE_NUMBER_H_
