// The fast reading: simdjson checks the grammar and UTF-8 and lays the document out on its tape;
// the values are then built from the tape, each container at its final size. Whatever the exact
// reader would read differently makes this reading give up, so that the exact one decides:
// every simdjson error (a syntax error, a number beyond 64 bits or beyond the float range, a
// lone surrogate, invalid UTF-8, nesting past simdjson's depth), and the integer -0, which the
// tape keeps as a plain 0.

#include "qova/jsontext/decode_fast.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "absl/strings/string_view.h"

namespace qova::jsontext::internal {
namespace {

using any::Variant;
namespace dom = simdjson::dom;

// Texts longer than this go to the exact reader: simdjson's buffers grow with the text (about
// fifteen bytes of address space per byte of text, of which a few are touched), which a very
// large payload should not pay in memory. A thread's parser keeps its buffers between calls, so
// they are at most this large.
constexpr std::size_t kMaxFastText = std::size_t{2} << 20;

struct Parser {
  dom::parser parser;
  bool in_use = false;
};

Parser& ThreadParser() {
  thread_local Parser p;
  return p;
}

// Whether `text` holds "-0" not followed by a fraction or an exponent: a possible integer -0
// (or a false alarm inside a string, which only costs the fast reading).
bool MayHoldNegativeZero(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '-', static_cast<std::size_t>(end - p))))) {
    ++p;
    if (p == end) return false;
    if (*p != '0') continue;
    if (p + 1 == end) return true;
    const char c = p[1];
    if (c != '.' && c != 'e' && c != 'E') return true;
  }
  return false;
}

class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  // Builds the value of `root`; false when the exact reader must decide.
  bool Build(dom::element root, Variant* out);

 private:
  struct Frame {
    dom::array::iterator ait, aend;
    dom::object::iterator oit, oend;
    any::ListStorage* list = nullptr;
    any::StrMapStorage* map = nullptr;
  };

  // The value of a scalar element, or a new empty container with a frame to fill it.
  bool Value(dom::element e, Variant* out);
  bool Step(Frame& f);

  std::string_view text_;
  std::vector<Frame> frames_;
  int negative_zero_ = -1;  // unknown, 0 or 1
};

bool Builder::Value(dom::element e, Variant* out) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      const dom::array a = e.get_array().value_unsafe();
      auto list = std::make_shared<any::ListStorage>();
      list->reserve(a.size());
      Frame f;
      f.ait = a.begin();
      f.aend = a.end();
      f.list = list.get();
      frames_.push_back(f);
      *out = Variant::FromList(std::move(list));
      return true;
    }
    case dom::element_type::OBJECT: {
      const dom::object o = e.get_object().value_unsafe();
      auto map = std::make_shared<any::StrMapStorage>();
      map->reserve(o.size());
      Frame f;
      f.oit = o.begin();
      f.oend = o.end();
      f.map = map.get();
      frames_.push_back(f);
      *out = Variant::FromPlainMap(std::move(map));
      return true;
    }
    case dom::element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      if (i == 0) {
        if (negative_zero_ < 0) negative_zero_ = MayHoldNegativeZero(text_) ? 1 : 0;
        if (negative_zero_ == 1) return false;
      }
      *out = Variant(static_cast<double>(i));
      return true;
    }
    case dom::element_type::UINT64:
      *out = Variant(static_cast<double>(e.get_uint64().value_unsafe()));
      return true;
    case dom::element_type::DOUBLE:
      *out = Variant(e.get_double().value_unsafe());
      return true;
    case dom::element_type::STRING:
      *out = Variant(e.get_string().value_unsafe());
      return true;
    case dom::element_type::BOOL:
      *out = Variant(e.get_bool().value_unsafe());
      return true;
    case dom::element_type::NULL_VALUE:
      *out = Variant();
      return true;
  }
  return false;
}

bool Builder::Build(dom::element root, Variant* out) {
  if (!Value(root, out)) return false;
  while (!frames_.empty()) {
    // Value() may push a frame, which moves the stack: work on a copy of the top and write
    // its progress back.
    const std::size_t top = frames_.size() - 1;
    Frame f = frames_[top];
    if (f.list != nullptr) {
      if (!(f.ait != f.aend)) {
        frames_.pop_back();
        continue;
      }
      dom::element e = *f.ait;
      ++f.ait;
      frames_[top].ait = f.ait;
      f.list->emplace_back();
      if (!Value(e, &f.list->back())) return false;
    } else {
      if (!(f.oit != f.oend)) {
        frames_.pop_back();
        continue;
      }
      const std::string_view key = f.oit.key();
      dom::element e = f.oit.value();
      ++f.oit;
      frames_[top].oit = f.oit;
      Variant v;
      if (!Value(e, &v)) return false;
      // A later member with the same key replaces the earlier one.
      auto [it, inserted] =
          f.map->try_emplace(absl::string_view(key.data(), key.size()), std::move(v));
      if (!inserted) it->second = std::move(v);
    }
  }
  return true;
}

}  // namespace

std::optional<Variant> DecodeFast(std::string_view text, bool list_only) {
  if (text.size() > kMaxFastText) return std::nullopt;
  Parser& shared = ThreadParser();
  if (shared.in_use) return std::nullopt;
  shared.in_use = true;
  struct Release {
    Parser& p;
    ~Release() { p.in_use = false; }
  } release{shared};
  auto root = shared.parser.parse(text.data(), text.size(), /*realloc_if_needed=*/true);
  if (root.error()) return std::nullopt;
  const dom::element e = root.value_unsafe();
  if (list_only && !e.is_array() && !e.is_null()) return std::nullopt;
  Variant v;
  Builder builder(text);
  if (!builder.Build(e, &v)) return std::nullopt;
  return v;
}

}  // namespace qova::jsontext::internal
