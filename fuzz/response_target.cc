// Response decoding on arbitrary bytes, under every tag.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "qova/any/any.h"
#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/jsontext/json.h"
#include "qova/maps/strany.h"
#include "qova/modelcall/plugin.h"
#include "qova/modelcall/response.h"
#include "qova/testing/same_value.h"

namespace qova::fuzz {

namespace {

using any::Kind;
using any::List;
using any::Variant;
using modelcall::Response;

// The JSON text of a read value (reads never hold anything the encoder refuses).
std::string Text(const Variant& v) {
  Result<std::string> e = jsontext::EncodeJSON(v);
  // The message is built even when the check passes, so the conditional keeps error() from being
  // called on a successful Result.
  Check(e.ok(), "a read value does not encode: " + (e.ok() ? "" : e.error().message()));
  return std::move(e).value();
}

// Lets go of `v` here, at a point of the target's choosing (dropping never recurses deeply).
void Drop(Variant v) { v = Variant(); }
// Empties m before v is let go, so that whatever the two share is released last inside Drop and
// not when m goes out of scope.
void DropMap(maps::MapStrAny m) {
  Variant v = m.ToVariant();
  m = maps::MapStrAny();
  Drop(std::move(v));
}

// The numeric tags: the value, or nullopt when the documented raise happened.
template <class T>
std::optional<T> Numeric(const Response& r, const char* tag) {
  // Only the tag changes; the bytes are those of r, so results under different tags can be
  // compared.
  Response tagged{r.Bytes, tag};
  try {
    Result<Variant> v = modelcall::Value(tagged);
    // A numeric tag has to report bad text by throwing. A Result that comes back holding an error
    // breaks that rule, even if the error itself is right.
    Check(v.ok(), std::string("Value raised no error but gave one for ") + tag);
    // T picks the kind to insist on: kFloat64 for double, kInt for std::int64_t.
    if constexpr (std::is_same_v<T, double>) {
      Check(v.value().kind() == Kind::kFloat64, std::string("tag ") + tag + " gave no float");
      return v.value().as_float64();
    } else {
      Check(v.value().kind() == Kind::kInt, std::string("tag ") + tag + " gave no integer");
      return v.value().as_int();
    }
  } catch (const Error& e) {
    // Broken is not an Error, so a Check that fails inside the try block passes this handler and
    // still ends the run.
    Check(e.code() == ErrorCode::kSyntax || e.code() == ErrorCode::kRange,
          std::string("tag ") + tag + " raised an unexpected error: " + e.message());
    return std::nullopt;
  }
}

// Reads the same bytes through each entry point and holds the answers against any_value, the
// result of Interface. The first mismatch throws Broken, so later checks may rely on earlier ones.
void CheckResponse(const Response& r) {
  const std::string_view bytes = r.Bytes ? std::string_view(*r.Bytes) : std::string_view();

  // Interface is the reading table itself; Map and Array must agree with it.
  Result<Variant> any_value = modelcall::Interface(r);
  Result<maps::MapStrAny> map = modelcall::Map(r);
  Result<List> array = modelcall::Array(r);
  // A failed read counts as kNull, so the conditions below test any_value.ok() as well to tell it
  // from a JSON null.
  const Kind kind = any_value.ok() ? any_value.value().kind() : Kind::kNull;

  // For [1] Map must fail and Array succeed, for 7 both must fail, and for null both succeed but
  // hand back nothing.
  Check(map.ok() == (any_value.ok() && (kind == Kind::kPlainMap || kind == Kind::kNull)),
        "Map and Interface disagree on whether the text is an object");
  Check(array.ok() == (any_value.ok() && (kind == Kind::kList || kind == Kind::kNull)),
        "Array and Interface disagree on whether the text is an array");
  // value() is read on failed results too: a failure must leave an absent map or a null list, not
  // a half-read one.
  if (!map.ok() || kind == Kind::kNull) Check(map.value().is_absent(), "Map left a map behind");
  if (!array.ok() || kind == Kind::kNull) Check(array.value() == nullptr, "Array left a list");
  if (map.ok() && kind == Kind::kPlainMap) {
    Check(!map.value().is_absent(), "Map of an object gave an absent map");
    // Comparing the JSON texts works whatever kind of Variant each side uses to hold the object.
    Check(Text(map.value().ToVariant()) == Text(any_value.value()), "Map and Interface differ");
  }
  if (array.ok() && kind == Kind::kList) {
    Check(array.value() != nullptr, "Array of an array gave an absent list");
    Check(Text(Variant::FromList(array.value())) == Text(any_value.value()),
          "Array and Interface differ");
  }
  if (any_value.ok()) {
    // What was read writes back to text that reads the same.
    const std::string first = Text(any_value.value());
    auto again = qova::any::MakeBytes(first);
    Result<Variant> reread = modelcall::Interface(Response{again, "interface"});
    // The text compared is the first encoding, not the input, whose spacing need not survive a
    // read. From there on, reading and encoding must change nothing.
    Check(reread.ok() && Text(reread.value()) == first, "Interface does not re-read its text");
    Drop(std::move(reread.value()));
  }

  // Must forms throw exactly when the plain form fails, with the same message.
  try {
    DropMap(modelcall::MustMap(r));
    Check(map.ok(), "MustMap gave a map where Map failed");
  } catch (const Error& e) {
    // The test of ok() comes first, so error() is reached only when Map really failed.
    Check(!map.ok() && e.message() == map.error().message(), "MustMap raised another error");
  }
  try {
    Drop(modelcall::MustInterface(r));
    Check(any_value.ok(), "MustInterface gave a value where Interface failed");
  } catch (const Error& e) {
    Check(!any_value.ok() && e.message() == any_value.error().message(),
          "MustInterface raised another error");
  }

  // Bind reads the same text; its reading error is Interface's.
  Variant bound;
  Status bind_status = modelcall::Bind(r, &bound);
  // A Variant destination can hold any shape, so Bind may fail here only where reading fails.
  Check(bind_status.ok() == any_value.ok(), "Bind and Interface disagree on reading");
  Drop(std::move(bound));
  // Text that reads well may still not fit these typed destinations, so their statuses are
  // ignored. The calls must only return: an exception would escape and fail the input.
  std::string text_destination;
  std::vector<double> numbers;
  maps::MapStrAny map_destination;
  (void)modelcall::Bind(r, &text_destination);
  (void)modelcall::Bind(r, &numbers);
  (void)modelcall::Bind(r, &map_destination);
  DropMap(std::move(map_destination));

  // Value under every tag of its table, and some outside it.
  Result<Variant> as_map = modelcall::Value(Response{r.Bytes, "map"});
  // The kind is checked before ok() because it must hold on failure too: the value is then still a
  // kMapStrAny, not a null.
  Check(as_map.value().kind() == Kind::kMapStrAny, "tag map gave another kind");
  Check(as_map.ok() == map.ok(), "tag map and Map disagree");
  Drop(std::move(as_map.value()));
  for (const char* tag : {"array", "slice"}) {
    Result<Variant> as_list = modelcall::Value(Response{r.Bytes, tag});
    // As with the map tag, a failed read must still give a kList value.
    Check(as_list.value().kind() == Kind::kList, std::string("tag ") + tag + " gave another kind");
    Check(as_list.ok() == array.ok(), std::string("tag ") + tag + " and Array disagree");
    Drop(std::move(as_list.value()));
  }
  Result<Variant> as_interface = modelcall::Value(Response{r.Bytes, "interface"});
  Check(as_interface.ok() == any_value.ok(), "tag interface and Interface disagree");
  Drop(std::move(as_interface.value()));
  Result<Variant> as_string = modelcall::Value(Response{r.Bytes, "string"});
  // This tag cannot fail, whatever the bytes are; null Bytes must give an empty text.
  Check(as_string.ok() && as_string.value().kind() == Kind::kText &&
            as_string.value().text() == bytes,
        "tag string does not give the bytes as text");
  // Tags match by exact case, so Map and INT are unknown here, and an unknown tag returns the
  // bytes unread instead of failing.
  for (const char* tag : {"", "Map", "INT", "json", "bytes"}) {
    Result<Variant> raw = modelcall::Value(Response{r.Bytes, tag});
    Check(raw.ok() && raw.value().kind() == Kind::kBytes && raw.value().bytes() == r.Bytes,
          std::string("tag '") + tag + "' does not give the very bytes");
  }

  // "int"/"integer" and "float"/"double": the documented raise, or the number of the text.
  const std::optional<std::int64_t> i = Numeric<std::int64_t>(r, "int");
  const std::optional<std::int64_t> integer = Numeric<std::int64_t>(r, "integer");
  const std::optional<double> f = Numeric<double>(r, "float");
  const std::optional<double> d = Numeric<double>(r, "double");
  Check(i == integer, "tags int and integer differ");
  // Floats are compared by their bits, since == would call two equal NaN results different.
  Check(f.has_value() == d.has_value() && (!f || testing::SameBits(*f, *d)), "tags float and double differ");
  // Fractions and huge values are no reason for int to fail where float succeeds, as rounding
  // gives an integer for each float.
  Check(i.has_value() == f.has_value(), "tags int and float disagree on whether it is a number");
  // For example, 2.5 must give 2, as halves go to the even neighbour, and 1e30 must give the
  // largest std::int64_t.
  if (i && f) Check(*i == any::RoundToInt64(*f), "tag int is not the rounded float");

  // These three are released last because the checks above keep comparing against them.
  Drop(std::move(any_value.value()));
  DropMap(std::move(map.value()));
  Drop(Variant::FromList(std::move(array.value())));
}

}  // namespace

void ResponseOne(std::string_view data) {
  // The tag given here hardly matters, as CheckResponse sets its own for each call to Value.
  CheckResponse(Response{qova::any::MakeBytes(data), "interface"});
  // Empty input runs a second time with null Bytes, which must pass the same checks as empty text.
  if (data.empty()) CheckResponse(Response{nullptr, "interface"});
}

}  // namespace qova::fuzz
