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
#include <utility>
#include <vector>

#include "qova/any/arena.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qova::jsontext::internal {
namespace {

using any::Variant;
namespace dom = simdjson::dom;

// Texts longer than this go to the exact reader: simdjson's buffers grow with the text (about
// fifteen bytes of address space per byte of text, of which a few are touched), which a very
// large payload should not pay in memory. A thread's parser keeps its buffers between calls, so
// they are at most this large.
constexpr std::size_t kMaxFastText = std::size_t{2} << 20;

// A builder's stacks: members of the objects being read wait here until their object ends.
struct Stacks {
  std::vector<std::string_view> keys;  // into the parser's string buffer
  std::vector<Variant> values;
};

struct Parser {
  dom::parser parser;
  Stacks stacks;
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

// Builds the values from the tape. An array's list is made at its final size when the array
// opens and filled in place; an object's members wait on the stacks and become a map, sorted
// once, when it ends.
class Builder {
 public:
  Builder(std::string_view text, Stacks& stacks, any::Arena* arena)
      : text_(text), keys_(stacks.keys), values_(stacks.values), arena_(arena) {}
  ~Builder() {
    // Stacks that grew very large (a wide object) are let go.
    constexpr std::size_t kKeep = 1 << 12;
    keys_.clear();
    values_.clear();
    if (keys_.capacity() > kKeep) std::vector<std::string_view>().swap(keys_);
    if (values_.capacity() > kKeep) std::vector<Variant>().swap(values_);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Builds the value of `root`; false when the exact reader must decide.
  bool Build(dom::element root, Variant* out);

 private:
  struct Frame {
    dom::array::iterator ait, aend;
    dom::object::iterator oit, oend;
    any::ListStorage* list;  // the array's list; null for an object
    std::size_t key_base;    // an object's first member on the stacks
    std::size_t value_base;
  };

  // Starts the element `e`: places a scalar or an array's (empty) list, or opens an object.
  bool Start(dom::element e);
  // Places the scalar `e`; false when the fast reading gives up.
  bool Scalar(dom::element e);
  // Places a finished value, made from `arg` where it goes: in the list being filled, on the
  // stacks for the object being read, or as the root.
  template <class Arg>
  void Place(Arg&& arg) {
    if (frames_.empty()) {
      root_ = Variant(std::forward<Arg>(arg));
    } else if (frames_.back().list != nullptr) {
      frames_.back().list->emplace_back(std::forward<Arg>(arg));
    } else {
      values_.emplace_back(std::forward<Arg>(arg));
    }
  }
  // Reads the next member of the top frame, or closes it; false when the fast reading gives up.
  bool Step();
  void CloseObject();

  std::string_view text_;
  std::vector<std::string_view>& keys_;
  std::vector<Variant>& values_;
  any::Arena* const arena_;  // the document's containers are carved from it
  std::vector<Frame> frames_;
  Variant root_;
  int negative_zero_ = -1;  // unknown, 0 or 1
};

bool Builder::Scalar(dom::element e) {
  switch (e.type()) {
    case dom::element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      if (i == 0) {
        if (negative_zero_ < 0) negative_zero_ = MayHoldNegativeZero(text_) ? 1 : 0;
        if (negative_zero_ == 1) return false;
      }
      Place(static_cast<double>(i));
      return true;
    }
    case dom::element_type::UINT64:
      Place(static_cast<double>(e.get_uint64().value_unsafe()));
      return true;
    case dom::element_type::DOUBLE:
      Place(e.get_double().value_unsafe());
      return true;
    case dom::element_type::STRING:
      Place(Variant::FromText(e.get_string().value_unsafe(), arena_));
      return true;
    case dom::element_type::BOOL:
      Place(e.get_bool().value_unsafe());
      return true;
    case dom::element_type::NULL_VALUE:
      Place(Variant());
      return true;
    default:
      return false;
  }
}

bool Builder::Start(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      const dom::array a = e.get_array().value_unsafe();
      any::List list = any::MakeListWithRoom(a.size(), arena_);
      any::ListStorage* const storage = list.get();
      Place(Variant::FromList(std::move(list)));
      frames_.push_back(Frame{a.begin(), a.end(), {}, {}, storage, 0, 0});
      return true;
    }
    case dom::element_type::OBJECT: {
      const dom::object o = e.get_object().value_unsafe();
      frames_.push_back(Frame{{}, {}, o.begin(), o.end(), nullptr, keys_.size(), values_.size()});
      return true;
    }
    default:
      return Scalar(e);
  }
}

void Builder::CloseObject() {
  const Frame f = frames_.back();
  frames_.pop_back();
  const std::size_t n = values_.size() - f.value_base;
  // Sorted once; a later member with the same key replaces the earlier one.
  any::StrMap map = any::StrMapStorage::BuildShared(
      arena_, n, [&](std::size_t i) { return keys_[f.key_base + i]; },
      [&](std::size_t i) -> Variant&& { return std::move(values_[f.value_base + i]); });
  keys_.resize(f.key_base);
  values_.resize(f.value_base);
  Place(Variant::FromPlainMap(std::move(map)));
}

bool Builder::Step() {
  // Start() may push a frame, which moves the stack: advance the top one first.
  Frame& f = frames_.back();
  if (f.list != nullptr) {
    if (!(f.ait != f.aend)) {
      frames_.pop_back();
      return true;
    }
    const dom::element e = *f.ait;
    ++f.ait;
    return Start(e);
  }
  if (!(f.oit != f.oend)) {
    CloseObject();
    return true;
  }
  keys_.push_back(f.oit.key());
  const dom::element e = f.oit.value();
  ++f.oit;
  return Start(e);
}

bool Builder::Build(dom::element root, Variant* out) {
  if (!Start(root)) return false;
  while (!frames_.empty()) {
    if (!Step()) return false;
  }
  *out = std::move(root_);
  return true;
}

}  // namespace

namespace {

// The number of backslashes and bytes beyond ASCII in [p, end): sixteen bytes at a time into
// byte-wide counters, which are added up every 128 blocks (before they can overflow).
std::size_t CountSpecial(const char* p, const char* end) {
  std::size_t count = 0;
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i counters = _mm_setzero_si128();
    for (int i = 0; i < 128 && end - p >= 16; ++i, p += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i special = _mm_or_si128(_mm_cmplt_epi8(x, _mm_setzero_si128()),
                                           _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
      counters = _mm_sub_epi8(counters, special);  // a special byte is -1
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; p < end; ++p) count += (static_cast<unsigned char>(*p) >= 0x80 || *p == '\\') ? 1 : 0;
  return count;
}

}  // namespace

bool FastReadingPays(std::string_view text) {
  constexpr std::size_t kMinText = 512;
  if (text.size() < kMinText || text.size() > kMaxFastText) return false;
  const char* const begin = text.data();
  // A text up to this size is counted whole; a longer one in evenly spaced samples, which cost
  // the same whatever its length (counting all of a text of numbers costs about 3% of reading
  // it).
  constexpr std::size_t kCountWholeUpTo = 16 << 10;
  constexpr std::size_t kSamples = 64;
  constexpr std::size_t kSampleSize = kCountWholeUpTo / kSamples;
  if (text.size() <= kCountWholeUpTo) {
    return CountSpecial(begin, begin + text.size()) >= text.size() / 64;
  }
  std::size_t count = 0;
  const std::size_t span = text.size() - kSampleSize;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const char* const sample = begin + span * i / (kSamples - 1);
    count += CountSpecial(sample, sample + kSampleSize);
  }
  return count >= kSamples * kSampleSize / 64;
}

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
  any::ArenaScope arena(text.size());
  Builder builder(text, shared.stacks, arena.get());
  if (!builder.Build(e, &v)) return std::nullopt;
  return v;
}

}  // namespace qova::jsontext::internal
