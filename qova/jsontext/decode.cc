// The payload reader's entry points: the fast reading where it pays and applies, else the exact
// one.
#include <optional>
#include <string_view>
#include <utility>

#include "qova/jsontext/decode_exact.h"
#include "qova/jsontext/decode_fast.h"
#include "qova/jsontext/json.h"

namespace qova::jsontext {

Result<any::List> DecodeJSONList(std::string_view text) {
  if (internal::FastReadingPays(text)) {
    std::optional<any::Variant> fast = internal::DecodeFast(text, /*list_only=*/true);
    if (fast) return fast->is_null() ? any::List() : fast->list();
  }
  Result<any::Variant> exact = internal::DecodeExact(text, /*list_only=*/true);
  if (!exact.ok()) return exact.error();
  return exact.value().is_null() ? any::List() : exact.value().list();
}

Result<any::Variant> DecodeJSONValue(std::string_view text) {
  if (internal::FastReadingPays(text)) {
    if (std::optional<any::Variant> fast = internal::DecodeFast(text, /*list_only=*/false)) {
      return std::move(*fast);
    }
  }
  return internal::DecodeExact(text, /*list_only=*/false);
}

}  // namespace qova::jsontext
