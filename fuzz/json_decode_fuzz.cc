// Feeds arbitrary bytes to the payload reader. Whatever it accepts must encode without error,
// read back, and encode again to the same bytes; whatever it rejects must carry a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "qova/any/variant.h"
#include "qova/jsontext/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qova::any::Variant;
  using qova::jsontext::DecodeJSONList;
  using qova::jsontext::DestroyDeep;
  using qova::jsontext::EncodeJSON;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qova::Result<qova::any::List> first = DecodeJSONList(text);
  if (!first.ok()) {
    if (first.error().message().empty() || first.value() != nullptr) std::abort();
    return 0;
  }
  Variant decoded = Variant::FromList(std::move(first.value()));
  qova::Result<std::string> e1 = EncodeJSON(decoded);
  if (!e1.ok()) std::abort();
  qova::Result<qova::any::List> second = DecodeJSONList(e1.value());
  if (!second.ok()) std::abort();
  qova::Result<std::string> e2 = EncodeJSON(Variant::FromList(second.value()));
  if (!e2.ok() || e1.value() != e2.value()) std::abort();

  // Values may nest 10000 deep; let go of them without deep destructor chains.
  DestroyDeep(std::move(decoded));
  DestroyDeep(Variant::FromList(std::move(second.value())));
  return 0;
}
