// The two JSON readings side by side: whenever the fast reading (simdjson's pass) gives a value,
// the exact reader must give the same value, bit for bit; and the public entry points must
// answer exactly as the exact reader does (the same value, or the same error code and text).
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "qova/any/error.h"
#include "qova/any/variant.h"
#include "qova/jsontext/decode_exact.h"
#include "qova/jsontext/decode_fast.h"
#include "qova/jsontext/json.h"

namespace qova::fuzz {
namespace {

using any::Kind;
using any::Variant;

std::uint64_t Bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Whether `a` and `b` hold the same decoded value: the same kinds, floats of the same bits (so
// -0 differs from 0), the same texts and members. Walks with an explicit stack, as values nest
// 10000 deep.
bool Same(const Variant& a, const Variant& b) {
  std::vector<std::pair<const Variant*, const Variant*>> work{{&a, &b}};
  while (!work.empty()) {
    const auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Kind::kNull:
        break;
      case Kind::kBool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Kind::kFloat64:
        if (Bits(x->as_float64()) != Bits(y->as_float64())) return false;
        break;
      case Kind::kText:
        if (x->text() != y->text()) return false;
        break;
      case Kind::kList: {
        const any::List& l = x->list();
        const any::List& m = y->list();
        if ((l == nullptr) != (m == nullptr)) return false;
        if (l == nullptr) break;
        if (l->size() != m->size()) return false;
        for (std::size_t i = 0; i < l->size(); ++i) work.emplace_back(&(*l)[i], &(*m)[i]);
        break;
      }
      case Kind::kPlainMap: {
        const any::StrMap& l = x->str_map();
        const any::StrMap& m = y->str_map();
        if ((l == nullptr) != (m == nullptr)) return false;
        if (l == nullptr) break;
        if (l->size() != m->size()) return false;
        for (const auto& [key, value] : *l) {
          auto it = m->find(key);
          if (it == m->end()) return false;
          work.emplace_back(&value, &it->second);
        }
        break;
      }
      default:
        return false;  // the reader makes no other kind
    }
  }
  return true;
}

std::string Shown(std::string_view text) {
  return std::string(text.substr(0, 200)) + (text.size() > 200 ? "..." : "");
}

void CheckSameAnswer(const Result<Variant>& got, const Result<Variant>& want, const char* what,
                     std::string_view text) {
  if (!want.ok()) {
    Check(!got.ok(), std::string(what) + " accepts what the exact reader refuses with \"" +
                         want.error().message() + "\": " + Shown(text));
    Check(got.error().code() == want.error().code() &&
              got.error().message() == want.error().message(),
          std::string(what) + " gives \"" + got.error().message() +
              "\" where the exact reader "
              "gives \"" +
              want.error().message() + "\": " + Shown(text));
    return;
  }
  Check(got.ok(), std::string(what) + " refuses with \"" + (got.ok() ? "" : got.error().message()) +
                      "\" what the exact reader accepts: " + Shown(text));
  Check(Same(got.value(), want.value()),
        std::string(what) + " reads a value the exact reader reads differently: " + Shown(text));
}

Result<Variant> AsValue(Result<any::List> list) {
  if (!list.ok()) return list.error();
  if (list.value() == nullptr) return Variant();
  return Variant::FromList(std::move(list.value()));
}

}  // namespace

void JsonDifferentialOne(std::string_view text) {
  for (const bool list_only : {false, true}) {
    const Result<Variant> exact = jsontext::internal::DecodeExact(text, list_only);
    std::optional<Variant> fast = jsontext::internal::DecodeFast(text, list_only);
    if (fast) {
      CheckSameAnswer(Result<Variant>(std::move(*fast)), exact, "the fast reading", text);
    }
    const Result<Variant> entry =
        list_only ? AsValue(jsontext::DecodeJSONList(text)) : jsontext::DecodeJSONValue(text);
    CheckSameAnswer(entry, exact, list_only ? "DecodeJSONList" : "DecodeJSONValue", text);
  }
}

}  // namespace qova::fuzz
