// The fast reading: simdjson checks the grammar and UTF-8 and lays the document out on its tape;
// the values are then built from the tape, each container at its final size. Whatever the exact
// reader would read differently makes this reading give up, so that the exact one decides:
// every simdjson error (a syntax error, a number beyond 64 bits or beyond the float range, a
// lone surrogate, invalid UTF-8, nesting past simdjson's depth), and the integer -0, which the
// tape keeps as a plain 0.

#include "qova/jsontext/decode_fast.h"

#include <simdjson.h>

#include <array>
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

// One container being filled: a list's storage, or a map's members with, on the slot stack
// from `slot_base` on, where the member under each of its keys (in text order) went.
struct Frame {
  any::ListStorage* list;  // null for a map
  any::StrMapStorage::value_type* members;
  std::size_t slot_base;
  std::uint32_t next;  // a map's next key, in text order
};

struct Parser {
  dom::parser parser;
  std::vector<Frame> frames;
  std::vector<std::uint32_t> slots;
  std::vector<std::string_view> keys;  // an opening object's keys, into the string buffer
  // The keys of the last object opened at each of the first depths.
  std::array<any::StrMapStorage::Shape, 8> shapes;
  bool in_use = false;
};

// Made at the thread's first read, like the exact reader's stacks (see ThreadStacks).
Parser& ThreadParser() {
  thread_local std::unique_ptr<Parser> p;
  if (p == nullptr) [[unlikely]]
    p = std::make_unique<Parser>();
  return *p;
}

// Whether `text` holds "-0" not followed by a fraction or an exponent: a possible integer -0
// (or a false alarm inside a string, which only costs the fast reading).
bool MayHoldNegativeZero(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Whether the "-0" at `at` is followed by neither a fraction nor an exponent.
  const auto integer_zero = [&](const char* at) {
    if (at + 2 == end) return true;
    const char c = at[2];
    return c != '.' && c != 'e' && c != 'E';
  };
#if defined(__SSE2__)
  // Sixteen places at a time: a '-' with a '0' after it.
  while (end - p >= 17) {
    const __m128i minus =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('-'));
    const __m128i zero = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)),
                                        _mm_set1_epi8('0'));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(minus, zero)));
    while (mask != 0) {
      if (integer_zero(p + __builtin_ctz(mask))) return true;
      mask &= mask - 1;
    }
    p += 16;
  }
#endif
  for (; end - p >= 2; ++p) {
    if (p[0] == '-' && p[1] == '0' && integer_zero(p)) return true;
  }
  return false;
}

// Builds the values in one walk along simdjson's tape, the document's words in text order:
// a scalar is one word (a number two), a string points into the parser's string buffer, and
// the word that opens an array or object holds its number of elements or members and where
// it ends. So every list is made at its final size when it opens, and every map too, its keys
// read ahead and put in order then, with null values; each value is then built where it stays.
// The value of a key that a later equal key replaces is not built at all. (The tape's layout
// is simdjson's documented format; its DOM's own iterators read the same words, one element
// object at a time.)
class Builder {
 public:
  Builder(std::string_view text, Parser& parser, any::Arena* arena)
      : text_(text),
        tape_(parser.parser.doc.tape.get()),
        strings_(parser.parser.doc.string_buf.get()),
        frames_(parser.frames),
        slots_(parser.slots),
        keys_(parser.keys),
        shapes_(parser.shapes),
        arena_(arena) {}
  ~Builder() {
    // Stacks that grew very large (a wide object, deep nesting) are let go.
    constexpr std::size_t kKeep = 1 << 12;
    frames_.clear();
    slots_.clear();
    keys_.clear();
    if (frames_.capacity() > kKeep) std::vector<Frame>().swap(frames_);
    if (slots_.capacity() > kKeep) std::vector<std::uint32_t>().swap(slots_);
    if (keys_.capacity() > kKeep) std::vector<std::string_view>().swap(keys_);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Builds the document's root value into *out (null); false when the exact reader must
  // decide.
  bool Build(Variant* out);

 private:
  static constexpr std::uint64_t kPayload = simdjson::internal::JSON_VALUE_MASK;
  static constexpr std::uint32_t kCountMask = simdjson::internal::JSON_COUNT_MASK;

  static char Type(std::uint64_t word) { return static_cast<char>(word >> 56); }
  std::string_view String(std::uint64_t word) const {
    const std::uint8_t* at = strings_ + (word & kPayload);
    std::uint32_t size;
    std::memcpy(&size, at, sizeof size);
    return {reinterpret_cast<const char*>(at + sizeof size), size};
  }
  // The index of the word after the value that starts at word i.
  std::size_t After(std::size_t i) const {
    const std::uint64_t word = tape_[i];
    switch (Type(word)) {
      case '[':
      case '{':
        return static_cast<std::uint32_t>(word);  // the word after the closing one
      case 'l':
      case 'u':
      case 'd':
        return i + 2;
      default:
        return i + 1;
    }
  }
  // Makes the null value at `slot` the value that make() gives, built in place: a value built
  // elsewhere and moved there would be written in pieces and read back whole at once, which
  // waits for the pieces.
  template <class Make>
  static void Put(Variant* slot, Make make) {
    std::destroy_at(slot);
    new (slot) Variant(make());
  }
  // Opens the object whose word is at i, with n members, into *slot.
  void OpenObject(std::size_t i, std::uint32_t n, Variant* slot);
  [[gnu::always_inline]] bool PlaceValue(std::uint64_t word, std::size_t* i, Variant* slot);

  std::string_view text_;
  const std::uint64_t* const tape_;
  const std::uint8_t* const strings_;
  std::vector<Frame>& frames_;
  std::vector<std::uint32_t>& slots_;
  std::vector<std::string_view>& keys_;
  std::array<any::StrMapStorage::Shape, 8>& shapes_;
  any::Arena* const arena_;  // the document's containers are carved from it
  int negative_zero_ = -1;   // unknown, 0 or 1
};

void Builder::OpenObject(std::size_t i, std::uint32_t n, Variant* slot) {
  keys_.resize(n);
  std::size_t k = i + 1;
  for (std::uint32_t m = 0; m < n; ++m) {
    keys_[m] = String(tape_[k]);
    k = After(k + 1);
  }
  const std::size_t base = slots_.size();
  slots_.resize(base + n);
  const std::size_t depth = frames_.size();
  any::StrMap map = any::StrMapStorage::BuildSharedSlots(
      arena_, n, [&](std::size_t m) { return keys_[m]; }, slots_.data() + base,
      depth < shapes_.size() ? &shapes_[depth] : nullptr);
  any::StrMapStorage::value_type* const members = map->begin();
  Put(slot, [&] { return Variant::FromPlainMap(std::move(map)); });
  frames_.push_back(Frame{nullptr, members, base, 0});
}

// Builds the value whose word is at *i into *slot and moves *i past that word (past the
// opening word of a container, whose elements the loop in Build places next). False when the
// exact reader must decide.
inline bool Builder::PlaceValue(std::uint64_t word, std::size_t* i, Variant* slot) {
  switch (Type(word)) {
    case '"':
      Put(slot, [&] { return Variant::FromText(String(word), arena_); });
      ++*i;
      break;
    case 'l': {
      std::int64_t v;
      const std::uint64_t bits = tape_[*i + 1];
      std::memcpy(&v, &bits, sizeof v);
      if (v == 0) {
        if (negative_zero_ < 0) negative_zero_ = MayHoldNegativeZero(text_) ? 1 : 0;
        if (negative_zero_ == 1) return false;
      }
      Put(slot, [&] { return Variant(static_cast<double>(v)); });
      *i += 2;
      break;
    }
    case 'u':
      Put(slot, [&] { return Variant(static_cast<double>(tape_[*i + 1])); });
      *i += 2;
      break;
    case 'd': {
      double d;
      const std::uint64_t bits = tape_[*i + 1];
      std::memcpy(&d, &bits, sizeof d);
      Put(slot, [&] { return Variant(d); });
      *i += 2;
      break;
    }
    case 't':
      Put(slot, [&] { return Variant(true); });
      ++*i;
      break;
    case 'f':
      Put(slot, [&] { return Variant(false); });
      ++*i;
      break;
    case 'n':
      Put(slot, [&] { return Variant(); });
      ++*i;
      break;
    case '[': {
      const std::uint32_t n = static_cast<std::uint32_t>(word >> 32) & kCountMask;
      if (n == kCountMask) return false;  // a count that saturated
      any::List list = any::MakeListWithRoom(n, arena_);
      any::ListStorage* const storage = list.get();
      Put(slot, [&] { return Variant::FromList(std::move(list)); });
      frames_.push_back(Frame{storage, nullptr, 0, 0});
      ++*i;
      break;
    }
    case '{': {
      const std::uint32_t n = static_cast<std::uint32_t>(word >> 32) & kCountMask;
      if (n == kCountMask) return false;
      OpenObject(*i, n, slot);
      ++*i;
      break;
    }
    default:
      return false;
  }
  return true;
}

bool Builder::Build(Variant* out) {
  // Word 0 is the root word; the value starts at word 1.
  std::size_t i = 1;
  Variant* slot = out;
  for (;;) {
    std::uint64_t word = tape_[i];
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      const char type = Type(word);
      if (type == ']' || type == '}') {
        if (f.list == nullptr) slots_.resize(f.slot_base);
        frames_.pop_back();
        ++i;
        if (frames_.empty()) return true;
        continue;
      }
      if (f.list != nullptr) {
        slot = &f.list->emplace_back();
      } else {
        // On a key: its member is in place already, waiting for the value after it.
        const std::uint32_t at = slots_[f.slot_base + f.next++];
        ++i;
        if (at == any::StrMapStorage::kDropped) {
          i = After(i);
          continue;
        }
        slot = &f.members[at].second;
        word = tape_[i];
      }
    }
    if (!PlaceValue(word, &i, slot)) return false;
    if (frames_.empty()) return true;  // a scalar root
  }
}

}  // namespace

namespace {

// The exact reader's extra work in [p, end) that simdjson does by blocks, weighed: four for a
// backslash (an escape, unescaped character by character), one for a byte beyond ASCII (checked
// as UTF-8 a character at a time). Sixteen bytes at a time into byte-wide counters, which are
// added up every 63 blocks (before they can overflow).
std::size_t WeighSpecial(const char* p, const char* end) {
  std::size_t weight = 0;
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i counters = _mm_setzero_si128();
    for (int i = 0; i < 63 && end - p >= 16; ++i, p += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i high = _mm_cmplt_epi8(x, _mm_setzero_si128());  // -1 beyond ASCII
      const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
      counters = _mm_sub_epi8(counters, high);
      counters = _mm_add_epi8(counters, _mm_and_si128(backslash, _mm_set1_epi8(4)));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    weight += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
              static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) weight += 1;
    if (*p == '\\') weight += 4;
  }
  return weight;
}

}  // namespace

bool FastReadingPays(std::string_view text) {
  constexpr std::size_t kMinText = 512;
  // Weight (WeighSpecial) per byte of text from which on the fast reading pays: one backslash
  // in 64 bytes, or one byte beyond ASCII in 16. (Measured on records whose texts hold a
  // growing share of escapes, or of characters beyond ASCII, the two readers break even at
  // about one escape in 45 bytes and one byte beyond ASCII in 15.)
  constexpr std::size_t kBytesPerWeight = 16;
  if (text.size() < kMinText || text.size() > kMaxFastText) return false;
  const char* const begin = text.data();
  // A text up to this size is counted whole; a longer one in evenly spaced samples, which cost
  // the same whatever its length (counting all of a text of numbers costs about 3% of reading
  // it).
  constexpr std::size_t kCountWholeUpTo = 16 << 10;
  constexpr std::size_t kSamples = 64;
  constexpr std::size_t kSampleSize = kCountWholeUpTo / kSamples;
  if (text.size() <= kCountWholeUpTo) {
    return WeighSpecial(begin, begin + text.size()) >= text.size() / kBytesPerWeight;
  }
  std::size_t count = 0;
  const std::size_t span = text.size() - kSampleSize;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const char* const sample = begin + span * i / (kSamples - 1);
    count += WeighSpecial(sample, sample + kSampleSize);
  }
  return count >= kSamples * kSampleSize / kBytesPerWeight;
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
  Builder builder(text, shared, arena.get());
  if (!builder.Build(&v)) return std::nullopt;
  v.MarkArenaRoot();
  return v;
}

}  // namespace qova::jsontext::internal
