// The exact reader. A single pass over the text checks the grammar and builds the values at the
// same time; on a syntax error whatever was built is dropped. Nesting is handled with explicit
// stacks, so depth costs heap, not call stack.
//
// Values being built wait on one shared value stack; when an array or object closes, its members
// are moved off that stack into a container of exactly the right size. Object keys wait on a
// parallel key stack, as places in the text (or, for keys with escapes, in a side buffer of
// unescaped keys), and become strings only inside the finished map.

#include "qova/jsontext/decode_exact.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qova/any/arena.h"
#include "qova/jsontext/decode_errors.h"
#include "qova/jsontext/decode_number.h"
#include "qova/jsontext/decode_string.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qova::jsontext::internal {
namespace {

using any::Variant;

constexpr std::size_t kMaxDepth = 10000;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An object key: `size` bytes at `offset` in the text, or in Stacks::key_text if `unescaped`.
struct Key {
  std::size_t offset;
  std::size_t size;
  bool unescaped;
};

// A shape's key as compact text holds it: its bytes, then the closing quote. Text whose first
// bytes are all the `need` ones of `bytes` holds exactly that key. A key that text cannot
// hold byte for byte (one with a quote, a backslash or a control character, which text must
// escape) needs a byte beyond the sixteen and so never matches: it is read the long way.
struct KeyPattern {
  char bytes[16];
  std::uint32_t need;  // a bit for each byte of `bytes` that must match
  std::uint32_t size;  // the key's size
};

constexpr std::uint32_t kNeverMatches = 1u << 16;

// What an object that follows no shape checks its keys against: nothing matches.
constexpr KeyPattern kNoPatterns[1] = {{{}, kNeverMatches, 0}};

// The pattern of `key`.
KeyPattern PatternOf(std::string_view key) {
  KeyPattern k{};
  if (key.size() > 15) {
    k.need = kNeverMatches;
    return k;
  }
  k.size = static_cast<std::uint32_t>(key.size());
  std::memcpy(k.bytes, key.data(), key.size());
  k.bytes[key.size()] = '"';
  k.need = (1u << (key.size() + 1)) - 1;
  for (const char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') k.need = kNeverMatches;
  }
  return k;
}

// 64 bytes, so that the depth is the stack's size by a shift.
struct alignas(64) Frame {
  std::size_t value_base;     // first member on the value stack
  std::size_t key_base;       // first key on the key stack (objects)
  std::size_t key_text_base;  // end of the unescaped keys of enclosing objects
  // An object's keys so far are those of the last object closed at its depth, in the same
  // order: each key is then checked against the next of those instead of being scanned, and
  // the map is made from them; the key stack gets them only if the object leaves the shape.
  // Null once a key differs (or with nothing to follow).
  const any::StrMapStorage::Shape* shape;
  // The shape's keys as they stand in text (Stacks::patterns), the one after the last never
  // matching; kNoPatterns without a shape. `next` is the one the next key is checked against:
  // the keys matched so far are those before it.
  const KeyPattern* patterns;
  const KeyPattern* next;
  bool object;
};

// Whether the text at `p` (16 bytes readable) holds the key of `k` and then its closing quote.
inline bool KeyAt(const char* p, const KeyPattern& k) {
#if defined(__SSE2__)
  const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.bytes));
  const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(t, b)));
  return (same & k.need) == k.need;
#else
  return k.need != kNeverMatches && std::memcmp(p, k.bytes, k.size + 1) == 0;
#endif
}

// The values waiting for their container, like a vector of them, except that the members a
// closing container moves out are then forgotten without a walk: a moved-from value is null,
// and destroying it does nothing.
class ValueStack {
 public:
  ValueStack() = default;
  ~ValueStack() { Release(); }
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  Variant* at(std::size_t i) noexcept { return data_ + i; }
  Variant& operator[](std::size_t i) noexcept { return data_[i]; }
  Variant& front() noexcept { return data_[0]; }
  void swap(ValueStack& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

  template <class... Args>
  void emplace_back(Args&&... args) {
    if (size_ == cap_) Grow();
    new (data_ + size_) Variant(std::forward<Args>(args)...);
    ++size_;
  }
  // Drops the values from position n on, every one of which has been moved from.
  void ForgetMovedFrom(std::size_t n) noexcept { size_ = n; }
  // Destroys the values from position n on.
  void Truncate(std::size_t n) noexcept {
    while (size_ > n) std::destroy_at(data_ + --size_);
  }
  void Release() noexcept {
    Truncate(0);
    ::operator delete(data_);
    data_ = nullptr;
    cap_ = 0;
  }

 private:
  void Grow() {
    const std::size_t cap = cap_ < 32 ? 32 : cap_ * 2;
    auto* fresh = static_cast<Variant*>(::operator new(cap * sizeof(Variant)));
    for (std::size_t i = 0; i < size_; ++i) new (fresh + i) Variant(std::move(data_[i]));
    ::operator delete(data_);  // what stays there was moved from
    data_ = fresh;
    cap_ = cap;
  }

  Variant* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// The stacks a decoder works on. Each thread keeps one set between calls, so that a decode
// does not start by growing them again; a set that grew very large is let go afterwards.
struct Stacks {
  ValueStack values;
  std::vector<Key> keys;
  std::string key_text;  // unescaped keys, one after another
  std::vector<Frame> frames;
  std::string scratch;  // unescaped text of the string being read
  // The keys of the last object closed at each of the first depths.
  std::array<any::StrMapStorage::Shape, 8> shapes;
  // The keys of each of those shapes as text holds them, in the order given: kept in step with
  // the shape by Relearned().
  std::array<std::array<KeyPattern, any::StrMapStorage::Shape::kMaxKeys + 1>, 8> patterns;
  void Relearned(std::size_t depth) {
    const any::StrMapStorage::Shape& shape = shapes[depth];
    for (std::size_t m = 0; m < shape.size(); ++m) patterns[depth][m] = PatternOf(shape.key(m));
    patterns[depth][shape.size()] = kNoPatterns[0];
  }
  // At each of those depths, the objects in a row whose keys were not those kept. Where objects
  // keep having keys of their own, learning and following their keys costs more than it
  // brings: after a few such objects in a row only every sixteenth teaches the shape its keys,
  // and only the object after it follows them (which one matching them ends).
  static constexpr std::uint32_t kMissesBeforeRationing = 4;
  static constexpr std::uint32_t kLearnEvery = 16;
  std::array<std::uint32_t, 8> misses{};
  bool in_use = false;

  void Clear() {
    constexpr std::size_t kKeepValues = 1 << 15;
    constexpr std::size_t kKeepFrames = 1 << 12;
    constexpr std::size_t kKeepScratch = 1 << 16;
    values.Truncate(0);
    keys.clear();
    key_text.clear();
    frames.clear();
    if (values.capacity() > kKeepValues) values.Release();
    if (keys.capacity() > kKeepValues) std::vector<Key>().swap(keys);
    if (key_text.capacity() > kKeepScratch) std::string().swap(key_text);
    if (frames.capacity() > kKeepFrames) std::vector<Frame>().swap(frames);
    if (scratch.size() > kKeepScratch) std::string().swap(scratch);
    in_use = false;
  }
};

// Made at the thread's first read: static thread-local storage is zeroed for every thread of
// the process when it starts, so the stacks in it would cost each thread their pages.
Stacks& ThreadStacks() {
  thread_local std::unique_ptr<Stacks> stacks;
  if (stacks == nullptr) [[unlikely]]
    stacks = std::make_unique<Stacks>();
  return *stacks;
}

class Decoder {
 public:
  Decoder(std::string_view text, bool list_only, Stacks& stacks, any::Arena* arena)
      : begin_(text.data()),
        end_(text.data() + text.size()),
        list_only_(list_only),
        stacks_(stacks),
        arena_(arena) {
    stacks_.in_use = true;
    // The stacks are the decoder's own while it runs, not reached through the thread's set:
    // a push then loads nothing that a store before it may have changed.
    values_.swap(stacks.values);
    keys_.swap(stacks.keys);
    frames_.swap(stacks.frames);
  }
  ~Decoder() {
    values_.swap(stacks_.values);
    keys_.swap(stacks_.keys);
    frames_.swap(stacks_.frames);
    stacks_.Clear();
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the whole text. On success the value is in root(); type_error() may still be set.
  bool Run();

  Variant& root() { return values_.front(); }
  const std::optional<Error>& syntax_error() const { return syntax_error_; }
  const std::optional<Error>& type_error() const { return type_error_; }

 private:
  enum class State { kValue, kKey, kAfterValue, kDone };

  // The reading position is a local of Run, handed to the steps by reference (they are all
  // inlined into Run) and by value to the few that are not: kept in a register that way, rather
  // than written back and read again around every store.
  const char* SkipSpace(const char* p) const {
    // Compact text: no space at all, told by one comparison.
    if (p != end_ && static_cast<unsigned char>(*p) > ' ') [[likely]]
      return p;
    while (p < end_) {
      const char c = *p;
      // Every space character is at most ' '; compact text mostly stops at the first test.
      if (static_cast<unsigned char>(c) > ' ') break;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++p;
    }
    return p;
  }
  bool UnexpectedEnd() {
    syntax_error_ = UnexpectedEndError();
    return false;
  }
  // The character at `at` is not allowed there.
  bool Invalid(const char* at, const char* context) {
    syntax_error_ = InvalidCharacterError(static_cast<unsigned char>(*at), context);
    return false;
  }
  // The same, for the grammar steps.
  std::nullopt_t EndFault() {
    UnexpectedEnd();
    return std::nullopt;
  }
  std::nullopt_t InvalidAt(const char* at, const char* context) {
    Invalid(at, context);
    return std::nullopt;
  }
  // The error that a reading function reported through `fault`, standing at `at`.
  bool Fault(const char* at, const SyntaxFault& fault) {
    return fault.context == nullptr ? UnexpectedEnd() : Invalid(at, fault.context);
  }
  void TypeError(Error e) {
    if (!type_error_) type_error_ = std::move(e);
  }

  // One step of the grammar from `state` at `p`: gives the next state, or nullopt on a syntax
  // error. The steps are made part of Run's loop: as calls of their own they cost about an
  // eighth more instructions on a text of numbers.
  [[gnu::always_inline]] std::optional<State> ReadValue(const char*& p);
  [[gnu::always_inline]] std::optional<State> OpenContainer(const char*& p, char c);
  [[gnu::always_inline]] std::optional<State> ReadKey(const char*& p);
  [[gnu::always_inline]] std::optional<State> AfterValue(const char*& p);

  [[gnu::always_inline]] bool Literal(const char*& p, std::string_view word);
  // The string whose opening quote is just before `p`: the position after its closing quote,
  // or null on a syntax error.
  const char* ParseString(const char* p);
  const char* ParseKey(const char* p);
  [[gnu::always_inline]] bool ParseNumber(const char*& p);
  void CloseArray();
  // Makes the map of the object being closed and puts it in the object's place.
  [[gnu::always_inline]] void CloseObject();
  // The same for an object that has left its shape, or had none.
  void CloseObjectOfItsOwn();
  // Stops following f's shape: the keys matched so far go on the key stack.
  void LeaveShape(Frame& f);

  const char* const begin_;
  const char* const end_;
  const bool list_only_;
  Stacks& stacks_;
  ValueStack values_;
  std::vector<Key> keys_;
  std::vector<Frame> frames_;
  any::Arena* const arena_;        // the document's containers are carved from it
  bool try_short_numbers_ = true;  // whether the last number could have been a short one
  std::optional<Error> syntax_error_;
  std::optional<Error> type_error_;
};

inline bool Decoder::Literal(const char*& p, std::string_view word) {
  // The whole word in one comparison (a fixed-size one, once inlined).
  if (static_cast<std::size_t>(end_ - p) >= word.size() &&
      std::memcmp(p, word.data(), word.size()) == 0) {
    p += word.size();
    return true;
  }
  // Else letter by letter, for the error: *p is the first letter, already matched.
  ++p;
  for (int i = 1; i < static_cast<int>(word.size()); ++i, ++p) {
    if (p == end_) return UnexpectedEnd();
    if (*p != word[static_cast<std::size_t>(i)]) return Invalid(p, LiteralContext(word, i));
  }
  return true;
}

const char* Decoder::ParseString(const char* p) {
  // Fast path: a plain run that ends at the closing quote becomes the value's text directly.
  const char* const start = p;
  if (ScanPlainString(p, end_)) {
    // Made in place, in one store, so that moving it into its container soon after need not
    // wait for it.
    values_.emplace_back(std::string_view(start, static_cast<std::size_t>(p - start)), arena_);
    return p + 1;
  }
  if (p == end_) {
    UnexpectedEnd();
    return nullptr;
  }
  // Unescaped into a buffer kept between strings, then copied into the value (or its block in
  // the arena).
  std::string_view text;
  SyntaxFault fault;
  if (!ReadEscapedString(p, end_, start, stacks_.scratch, &text, &fault)) {
    Fault(p, fault);
    return nullptr;
  }
  values_.emplace_back(text, arena_);
  return p;
}

const char* Decoder::ParseKey(const char* p) {
  const char* const start = p;
  if (ScanPlainString(p, end_)) {
    keys_.push_back(
        Key{static_cast<std::size_t>(start - begin_), static_cast<std::size_t>(p - start), false});
    return p + 1;
  }
  if (p == end_) {
    UnexpectedEnd();
    return nullptr;
  }
  std::string_view key;
  SyntaxFault fault;
  if (!ReadEscapedString(p, end_, start, stacks_.scratch, &key, &fault)) {
    Fault(p, fault);
    return nullptr;
  }
  std::string& text = stacks_.key_text;
  keys_.push_back(Key{text.size(), key.size(), true});
  text += key;
  return p;
}

inline bool Decoder::ParseNumber(const char*& p) {
  double d = 0;
  // The short reading is tried while the numbers are short: a try that fails costs more than
  // it saves elsewhere (on a text of 17-digit floats, a quarter of the reading).
  if (try_short_numbers_ && ReadShortNumber(p, end_, &d)) {
    values_.emplace_back(d);
    return true;
  }
  const char* const start = p;
  bool out_of_range = false;
  SyntaxFault fault;
  if (!ReadNumber(p, end_, &d, &out_of_range, &fault)) return Fault(p, fault);
  try_short_numbers_ = p - start <= 8;
  if (out_of_range) {
    TypeError(NumberRangeError(std::string_view(start, static_cast<std::size_t>(p - start))));
  }
  values_.emplace_back(d);
  return true;
}

void Decoder::LeaveShape(Frame& f) {
  // Nothing of the object's own is on the key stacks yet: each of its keys so far matched.
  std::string& text = stacks_.key_text;
  for (std::size_t i = 0; i < static_cast<std::size_t>(f.next - f.patterns); ++i) {
    const std::string_view key = f.shape->key(i);
    keys_.push_back(Key{text.size(), key.size(), true});
    text += key;
  }
  f.shape = nullptr;
  f.patterns = kNoPatterns;
  f.next = kNoPatterns;
}

void Decoder::CloseArray() {
  const std::size_t base = frames_.back().value_base;
  frames_.pop_back();
  const std::size_t n = values_.size() - base;
  any::List list = any::MakeListWithRoom(n, arena_);
  Variant* const from = values_.at(base);
  list.get()->AppendInRoom(
      n, [&](Variant* place, std::size_t k) { new (place) Variant(std::move(from[k])); });
  values_.ForgetMovedFrom(base);
  values_.emplace_back(Variant::FromList(std::move(list)));
}

inline void Decoder::CloseObject() {
  const Frame& top = frames_.back();
  const any::StrMapStorage::Shape* const shape = top.shape;
  const std::size_t base = top.value_base;
  if (shape != nullptr && values_.size() - base == shape->size()) {
    // The keys are the shape's, in its order: every value is moved into the map.
    frames_.pop_back();
    any::StrMap map = any::StrMapStorage::BuildSharedAs(
        arena_, *shape, [&](std::size_t i) -> Variant&& { return std::move(values_[base + i]); });
    values_.ForgetMovedFrom(base);
    values_.emplace_back(Variant::FromPlainMap(std::move(map)));
    stacks_.misses[frames_.size()] = 0;
    return;
  }
  CloseObjectOfItsOwn();
}

void Decoder::CloseObjectOfItsOwn() {
  Frame f = frames_.back();
  frames_.pop_back();
  const std::size_t n = values_.size() - f.value_base;
  const std::string& text = stacks_.key_text;
  if (f.shape != nullptr) LeaveShape(f);
  any::StrMapStorage::Shape* learn = nullptr;
  if (frames_.size() < stacks_.shapes.size()) {
    const std::uint32_t misses = stacks_.misses[frames_.size()]++;
    if (misses < Stacks::kMissesBeforeRationing || misses % Stacks::kLearnEvery == 0) {
      learn = &stacks_.shapes[frames_.size()];
    }
  }
  // Sorted once; a later member with the same key replaces the earlier one.
  any::StrMap map = any::StrMapStorage::BuildShared(
      arena_, n,
      [&](std::size_t i) {
        const Key& k = keys_[f.key_base + i];
        return std::string_view((k.unescaped ? text.data() : begin_) + k.offset, k.size);
      },
      [&](std::size_t i) -> Variant&& { return std::move(values_[f.value_base + i]); }, learn);
  if (learn != nullptr) stacks_.Relearned(frames_.size());
  keys_.resize(f.key_base);
  stacks_.key_text.resize(f.key_text_base);
  // Each value was moved into the map, or (under a key that a later one replaced) is still
  // there to be destroyed.
  if (map.read()->size() == n) {
    values_.ForgetMovedFrom(f.value_base);
  } else {
    values_.Truncate(f.value_base);
  }
  values_.emplace_back(Variant::FromPlainMap(std::move(map)));
}

inline std::optional<Decoder::State> Decoder::OpenContainer(const char*& p, char c) {
  if (frames_.size() >= kMaxDepth) return InvalidAt(p, "exceeded max depth");
  const bool object = c == '{';
  const any::StrMapStorage::Shape* shape = nullptr;
  const KeyPattern* patterns = kNoPatterns;
  if (object && frames_.size() < stacks_.shapes.size() &&
      stacks_.shapes[frames_.size()].size() != 0) {
    const std::uint32_t misses = stacks_.misses[frames_.size()];
    if (misses <= Stacks::kMissesBeforeRationing || misses % Stacks::kLearnEvery == 1) {
      shape = &stacks_.shapes[frames_.size()];
      patterns = stacks_.patterns[frames_.size()].data();
    }
  }
  frames_.push_back(Frame{values_.size(), keys_.size(), stacks_.key_text.size(), shape, patterns,
                          patterns, object});
  p = SkipSpace(p + 1);
  if (p == end_) return EndFault();
  if (*p == (object ? '}' : ']')) {
    ++p;
    if (object) {
      CloseObject();
    } else {
      CloseArray();
    }
    return State::kAfterValue;
  }
  if (!object) return State::kValue;
  if (*p == '"') return State::kKey;
  return InvalidAt(p, "looking for beginning of object key string");
}

inline std::optional<Decoder::State> Decoder::ReadValue(const char*& p) {
  p = SkipSpace(p);
  if (p == end_) return EndFault();
  const char c = *p;
  bool ok = true;
  switch (c) {
    case '[':
    case '{':
      return OpenContainer(p, c);
    case '"': {
      ++p;
#if defined(__SSE2__)
      // A short plain string (the usual key's value), read here: one block holds it whole.
      if (end_ - p >= 16) {
        const int special =
            _mm_movemask_epi8(PlainMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        if (special != 0) {
          const int n = __builtin_ctz(static_cast<unsigned>(special));
          if (p[n] == '"') {
            values_.emplace_back(std::string_view(p, static_cast<std::size_t>(n)), arena_);
            p += n + 1;
            break;
          }
        }
      }
#endif
      p = ParseString(p);
      ok = p != nullptr;
      break;
    }
    case 't':
      ok = Literal(p, "true");
      if (ok) values_.emplace_back(true);
      break;
    case 'f':
      ok = Literal(p, "false");
      if (ok) values_.emplace_back(false);
      break;
    case 'n':
      ok = Literal(p, "null");
      if (ok) values_.emplace_back();
      break;
    default:
      if (c != '-' && !IsDigit(c)) return InvalidAt(p, "looking for beginning of value");
      ok = ParseNumber(p);
      break;
  }
  if (!ok) return std::nullopt;
  return State::kAfterValue;
}

inline std::optional<Decoder::State> Decoder::ReadKey(const char*& p) {
  ++p;  // the opening quote
  Frame& f = frames_.back();
  const KeyPattern& key = *f.next;
  if (end_ - p >= 16 && KeyAt(p, key)) {
    p += key.size + 1;
    ++f.next;
    if (p != end_ && *p == ':') {  // compact text: the colon right after
      ++p;
      return State::kValue;
    }
  } else {
    if (f.shape != nullptr) LeaveShape(f);
    p = ParseKey(p);
    if (p == nullptr) return std::nullopt;
  }
  p = SkipSpace(p);
  if (p == end_) return EndFault();
  if (*p != ':') return InvalidAt(p, "after object key");
  ++p;
  return State::kValue;
}

inline std::optional<Decoder::State> Decoder::AfterValue(const char*& p) {
  p = SkipSpace(p);
  if (frames_.empty()) {
    if (p != end_) return InvalidAt(p, "after top-level value");
    return State::kDone;
  }
  if (p == end_) return EndFault();
  const char c = *p;
  if (!frames_.back().object) {
    if (c == ',') {
      ++p;
      return State::kValue;
    }
    if (c != ']') return InvalidAt(p, "after array element");
    ++p;
    CloseArray();
    return State::kAfterValue;
  }
  if (c == ',') {
    ++p;
    p = SkipSpace(p);
    if (p == end_) return EndFault();
    if (*p != '"') return InvalidAt(p, "looking for beginning of object key string");
    return State::kKey;
  }
  if (c != '}') return InvalidAt(p, "after object key:value pair");
  ++p;
  CloseObject();
  return State::kAfterValue;
}

bool Decoder::Run() {
  const char* p = SkipSpace(begin_);
  if (list_only_ && p != end_) {
    // A top-level value other than an array or null cannot become a list. The text is still
    // read to the end so that a syntax error can take precedence.
    if (const char* message = NotAListMessage(*p)) TypeError(Error(message, ErrorCode::kType));
  }
  std::optional<State> state = State::kValue;
  for (;;) {
    switch (*state) {
      case State::kValue:
        state = ReadValue(p);
        break;
      case State::kKey:
        state = ReadKey(p);
        break;
      case State::kAfterValue:
        state = AfterValue(p);
        break;
      case State::kDone:
        return true;
    }
    if (!state) return false;
  }
}

// Runs `fn` on a decoder over the thread's stacks, or over fresh ones if they are taken.
template <class Fn>
auto WithDecoder(std::string_view text, bool list_only, Fn fn) {
  any::ArenaScope arena(text.size());
  Stacks& shared = ThreadStacks();
  if (!shared.in_use) {
    Decoder decoder(text, list_only, shared, arena.get());
    return fn(decoder);
  }
  Stacks own;
  Decoder decoder(text, list_only, own, arena.get());
  return fn(decoder);
}

}  // namespace

Result<Variant> DecodeExact(std::string_view text, bool list_only) {
  return WithDecoder(text, list_only, [](Decoder& decoder) -> Result<Variant> {
    if (!decoder.Run()) return *decoder.syntax_error();
    if (decoder.type_error()) return *decoder.type_error();
    decoder.root().MarkArenaRoot();
    return std::move(decoder.root());
  });
}

}  // namespace qova::jsontext::internal
