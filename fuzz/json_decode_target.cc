// The payload reader on arbitrary bytes.
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_targets.h"
#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/jsontext/json.h"

namespace qova::fuzz {

namespace {

using any::List;
using any::Variant;
using jsontext::DecodeJSONList;
using jsontext::DecodeJSONValue;
using jsontext::EncodeJSON;

// The messages a rejected payload may carry.
void CheckDecodeError(const Error& e) {
  const std::string& m = e.message();
  if (e.code() == ErrorCode::kSyntax) {
    Check(m == "unexpected end of JSON input" || m.starts_with("invalid character '"),
          "syntax error with an unexpected message: " + m);
  } else {
    // Every code but kSyntax must be kType: text that parses but does not fit the list asked for.
    Check(e.code() == ErrorCode::kType, "decode error of an unexpected code: " + m);
    Check(m.starts_with("json: cannot unmarshal "), "type error with an unexpected message: " + m);
  }
}

}  // namespace

void JsonDecodeOne(std::string_view text) {
  Result<List> first = DecodeJSONList(text);
  // The same text read with no demand on its top-level kind, as a second opinion on the list
  // reading.
  Result<Variant> any_value = DecodeJSONValue(text);
  if (!first.ok()) {
    CheckDecodeError(first.error());
    Check(first.value() == nullptr, "a failed decode left a list behind");
    // Only syntax errors must match. Text such as {"a":1} is valid JSON but no list, so
    // DecodeJSONValue may accept what DecodeJSONList refuses with kType.
    if (first.error().code() == ErrorCode::kSyntax) {
      // Syntax is checked the same way whatever the top-level kind.
      Check(!any_value.ok() && any_value.error().message() == first.error().message(),
            "DecodeJSONValue disagrees on a syntax error: " + first.error().message());
    }
    if (any_value.ok()) any_value.value() = Variant();
    return;
  }
  Check(any_value.ok(), "DecodeJSONValue refuses what DecodeJSONList accepts");

  Variant decoded = Variant::FromList(std::move(first.value()));
  Result<std::string> e1 = EncodeJSON(decoded);
  // The message is built even when the check passes, so error() is read only after a failure.
  Check(e1.ok(), "a decoded payload does not encode: " + (e1.ok() ? "" : e1.error().message()));
  Result<std::string> e_value = EncodeJSON(any_value.value());
  // The two values are compared through their encoded texts, not member by member.
  Check(e_value.ok() && e_value.value() == e1.value(),
        "DecodeJSONValue and DecodeJSONList read the same text differently");
  // A null list is distinct from an empty one and must encode as null, not [].
  if (decoded.list() == nullptr) {
    Check(e1.value() == "null", "an absent list encodes as " + e1.value());
  }

  Result<List> second = DecodeJSONList(e1.value());
  Check(second.ok(), "the encoder's text does not decode: " + e1.value().substr(0, 200));
  Variant redecoded = Variant::FromList(std::move(second.value()));
  Result<std::string> e2 = EncodeJSON(redecoded);
  // The comparison is with e1, not with the input, whose spacing may differ: "[ 1 ]" may encode as
  // "[1]", and that text must then reproduce itself.
  Check(e2.ok() && e2.value() == e1.value(),
        "decode/encode is not stable: " + e1.value().substr(0, 200));

  // Values may nest 10000 deep; dropping them costs heap, not stack (see ~Variant).
  decoded = Variant();
  redecoded = Variant();
  any_value.value() = Variant();
}

}  // namespace qova::fuzz
