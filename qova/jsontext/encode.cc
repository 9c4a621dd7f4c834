// The JSON writer. One pass over the value with an explicit stack (no recursion, so nesting
// depth is bounded only by memory), appending to a single output buffer. The pieces live beside
// it: encode_string (the string rule), encode_number (numbers), encode_order (member order),
// encode_sink (the output buffer), encode_errors (the error texts).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "qova/any/on_path.h"
#include "qova/jsontext/encode_errors.h"
#include "qova/jsontext/encode_number.h"
#include "qova/jsontext/encode_order.h"
#include "qova/jsontext/encode_sink.h"
#include "qova/jsontext/encode_string.h"
#include "qova/jsontext/json.h"

namespace qova::jsontext {
namespace {

using any::Kind;
using any::Variant;
using internal::Sink;
using internal::SortedMember;
using internal::StrEntry;

// Nesting depth beyond which the writer starts remembering the containers it is inside.
constexpr std::size_t kStartDetectingCyclesAfter = 1000;
// Lists of containers are walked by pointer chasing; the storage of the element this far ahead
// is asked for early, so that its cache misses overlap with the work on this one.
constexpr std::size_t kPrefetchAhead = 4;
// Long texts are escaped in pieces of this many bytes, so that the room asked for stays small.
constexpr std::size_t kStringPiece = 4096;
// Scratch space kept for the thread's next write is released past this many bytes.
constexpr std::size_t kMaxKeptScratch = 256 * 1024;
// The frames are kept up to this many: a write as deep as the deepest document the reader
// takes (10000 levels) then asks for no memory (and faults in no pages) on the next one.
constexpr std::size_t kMaxKeptFrames = 16384;

// Writes the text s (of at most kStringPiece bytes) with its quotes at o, which has room for
// EscapeRoom(s.size()) + 2 bytes; gives the end of what was written.
inline char* WriteShortString(std::string_view s, char* o) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  *o++ = '"';
  if (p < end) o = internal::WriteEscapedAll(p, end, o);
  *o++ = '"';
  return o;
}

void WriteString(std::string_view s, Sink* out) {
  if (s.size() <= kStringPiece) {
    out->Advance(WriteShortString(s, out->Room(internal::EscapeRoom(s.size()) + 2)));
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  out->Char('"');
  while (p < end) {
    const std::size_t piece = std::min(kStringPiece, static_cast<std::size_t>(end - p));
    char* o = out->Room(internal::EscapeRoom(piece));
    out->Advance(internal::WriteEscaped(&p, p + piece, end, o));
  }
  out->Char('"');
}

// Byte strings are written as standard base64 with padding, as a JSON string.
void WriteBase64(std::string_view data, std::string* scratch, Sink* out) {
  absl::Base64Escape(absl::string_view(data.data(), data.size()), scratch);
  char* o = out->Room(scratch->size() + 2);
  *o++ = '"';
  std::memcpy(o, scratch->data(), scratch->size());
  o += scratch->size();
  *o++ = '"';
  out->Advance(o);
}

// True for null and the booleans, which WriteLiteral writes.
inline bool IsLiteral(const Variant& v) {
  return v.kind() == Kind::kNull || v.kind() == Kind::kBool;
}

// Writes null, true or false at o (which has room for 8 bytes) with one fixed move and no
// branch on which of them it is: they come among numbers and texts in no order.
inline char* WriteLiteral(const Variant& v, char* o) {
  static constexpr char kWords[3][8] = {"null", "false", "true"};
  static constexpr unsigned char kLengths[3] = {4, 5, 4};
  const int which = v.kind() == Kind::kNull ? 0 : 1 + static_cast<int>(v.as_bool());
  std::memcpy(o, kWords[which], 8);
  return o + kLengths[which];
}

inline void Prefetch(const Variant& v) {
  switch (v.kind()) {
    case Kind::kMapStrAny:
    case Kind::kPlainMap:
      __builtin_prefetch(v.str_map().read());
      break;
    case Kind::kList:
      __builtin_prefetch(v.list().read());
      break;
    default:
      break;
  }
}

// An open container (or reference) on the writer's stack.
struct Frame {
  Kind kind;                // kList, kMapStrAny/kPlainMap, kKeyedMap or kRef
  bool tracked;             // registered in the cycle set
  std::size_t index;        // next member to write
  std::size_t count;        // number of members
  std::size_t begin;        // maps: start of this map's members in the scratch space
  const void* identity;     // what the cycle set holds for this frame
  const Variant* items;     // list elements, or the referenced value
  const StrEntry* entries;  // the members of a map kept in key order, else null
};

// The writer's stacks, kept per thread between writes so that a write allocates nothing once
// the thread has written a value of the same shape.
struct Scratch {
  std::vector<Frame> frames;
  std::vector<SortedMember> members;                          // sorted members of maps
  std::vector<std::pair<std::string, const Variant*>> keyed;  // keyed maps, keys as text
  std::string base64;
  std::string text;        // the text being written, when it is short (see Sink)
  any::OnPathSet on_path;  // the frames past kStartDetectingCyclesAfter, for finding cycles
  bool busy = false;       // a write is using it (an Other's JSON may write a value of its own)

  void Clear() {
    frames.clear();
    members.clear();
    keyed.clear();
    on_path.Clear();
    if (frames.capacity() > kMaxKeptFrames) frames.shrink_to_fit();
    if (members.capacity() * sizeof(SortedMember) > kMaxKeptScratch) members.shrink_to_fit();
    if (keyed.capacity() > kMaxKeptScratch / 64) keyed.shrink_to_fit();
    if (base64.capacity() > kMaxKeptScratch) base64 = std::string();
  }
};

class Encoder {
 public:
  // `expected`: about how long the text will be, 0 when not known (Sink).
  Encoder(std::string* out, std::size_t expected);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Writes `root`; on failure returns false with error() set (output left for the caller to
  // cut).
  bool Run(const Variant& root);
  // Cuts the output to what was written.
  void Finish() { out_.Finish(); }
  const std::optional<Error>& error() const { return error_; }

 private:
  // Writes one value; a non-empty container or a reference pushes a frame (its members are
  // written by the steps that follow). Returns false on error.
  bool Value(const Variant& v);
  bool Float64(double d);
  bool Float32(float f);
  bool OpenList(const any::List& l);
  bool OpenStrMap(Kind kind, const any::StrMap& m);
  bool OpenKeyedMap(const any::KeyedMap& m);
  bool OpenRef(const any::Ref& r);
  // A new innermost frame with its other fields zero, or null (error() set) for a cycle.
  Frame* Push(Kind kind, const void* identity, std::size_t identity_len);
  void Pop();
  // Writes members of the innermost frame until it is closed or a member opens a container.
  bool ListStep();
  bool StrMapStep();
  bool KeyedMapStep();
  bool RefStep();
  void Key(std::string_view key, bool first);
  bool Fail(Error e) {
    error_ = std::move(e);
    return false;
  }

  Scratch own_;       // used when the thread's scratch space is busy
  Scratch* scratch_;  // the thread's, or own_
  Sink out_;
  std::optional<Error> error_;
};

thread_local Scratch thread_scratch;

// The thread's scratch space if it is free, else `own`; marked busy.
Scratch* ClaimScratch(Scratch* own) {
  Scratch* s = thread_scratch.busy ? own : &thread_scratch;
  s->busy = true;
  return s;
}

// A write nested in another one (an Other's JSON) writes straight into its output.
Encoder::Encoder(std::string* out, std::size_t expected)
    : scratch_(ClaimScratch(&own_)),
      out_(out, scratch_ == &thread_scratch ? &scratch_->text : nullptr, expected) {}

Encoder::~Encoder() {
  scratch_->Clear();
  scratch_->busy = false;
}

bool Encoder::Run(const Variant& root) {
  if (!Value(root)) return false;
  std::vector<Frame>& frames = scratch_->frames;
  while (!frames.empty()) {
    bool ok = true;
    switch (frames.back().kind) {
      case Kind::kList:
        ok = ListStep();
        break;
      case Kind::kKeyedMap:
        ok = KeyedMapStep();
        break;
      case Kind::kRef:
        ok = RefStep();
        break;
      default:
        ok = StrMapStep();
        break;
    }
    if (!ok) return false;
  }
  return true;
}

bool Encoder::Value(const Variant& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out_.Append("null");
      return true;
    case Kind::kBool:
      out_.Append(v.as_bool() ? std::string_view("true") : std::string_view("false"));
      return true;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      out_.Advance(internal::WriteInt(v.as_int(), out_.Room(internal::kMaxNumberText)));
      return true;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      out_.Advance(internal::WriteUint(v.as_uint(), out_.Room(internal::kMaxNumberText)));
      return true;
    case Kind::kFloat64:
      return Float64(v.as_float64());
    case Kind::kFloat32:
      return Float32(v.as_float32());
    case Kind::kText:
      WriteString(v.text(), &out_);
      return true;
    case Kind::kBytes:
      if (v.bytes() == nullptr) {
        out_.Append("null");
      } else {
        WriteBase64(*v.bytes().read(), &scratch_->base64, &out_);
      }
      return true;
    case Kind::kList:
      return OpenList(v.list());
    case Kind::kMapStrAny:
    case Kind::kPlainMap:
      return OpenStrMap(v.kind(), v.str_map());
    case Kind::kKeyedMap:
      return OpenKeyedMap(v.keyed_map());
    case Kind::kRef:
      return OpenRef(v.ref());
    case Kind::kOther: {
      const any::OtherPtr& o = v.other();
      std::optional<std::string> json = o ? o->JSON() : std::nullopt;
      if (!json) {
        return Fail(
            internal::UnsupportedTypeError(o ? o->TypeName() : any::KindName(Kind::kOther)));
      }
      out_.Append(*json);
      return true;
    }
  }
  return Fail(internal::UnsupportedTypeError(any::KindName(v.kind())));
}

bool Encoder::Float64(double d) {
  if (!std::isfinite(d)) return Fail(internal::NonFiniteError(d));
  out_.Advance(internal::WriteFloat64(d, out_.Room(internal::kMaxNumberText)));
  return true;
}

bool Encoder::Float32(float f) {
  if (!std::isfinite(f)) return Fail(internal::NonFiniteError(f));
  out_.Advance(internal::WriteFloat32(f, out_.Room(internal::kMaxNumberText)));
  return true;
}

bool Encoder::OpenList(const any::List& l) {
  if (l == nullptr) {
    out_.Append("null");
    return true;
  }
  // Read through read(): reading a decoded document this way leaves it free to go whole.
  const any::ListStorage& items = *l.read();
  if (items.empty()) {
    out_.Append("[]");
    return true;
  }
  Frame* f = Push(Kind::kList, &items, items.size());
  if (f == nullptr) return false;
  f->count = items.size();
  f->items = items.data();
  out_.Char('[');
  return true;
}

bool Encoder::OpenStrMap(Kind kind, const any::StrMap& m) {
  if (m == nullptr) {
    out_.Append("null");
    return true;
  }
  const any::StrMapStorage& members = *m.read();
  if (members.empty()) {
    out_.Append("{}");
    return true;
  }
  Frame* f = Push(kind, &members, 0);
  if (f == nullptr) return false;
  f->count = members.size();
  // A map kept in key order is walked as it is; one that gave up the order for a hash index
  // is sorted here.
  if (members.sorted()) {
    f->entries = members.begin();
  } else {
    f->begin = scratch_->members.size();
    internal::AppendSortedMembers(members, &scratch_->members);
  }
  out_.Char('{');
  return true;
}

bool Encoder::OpenKeyedMap(const any::KeyedMap& m) {
  if (m == nullptr) {
    out_.Append("null");
    return true;
  }
  for (const auto& [key, value] : *m) {
    if (key.kind() != Kind::kInt && !any::IsSizedInt(key.kind())) {
      return Fail(internal::UnsupportedTypeError(any::KindName(Kind::kKeyedMap)));
    }
  }
  if (m->empty()) {
    out_.Append("{}");
    return true;
  }
  auto& keyed = scratch_->keyed;
  Frame* f = Push(Kind::kKeyedMap, m.get(), 0);
  if (f == nullptr) return false;
  f->count = m->size();
  f->begin = keyed.size();
  for (const auto& [key, value] : *m) {
    char digits[internal::kMaxNumberText];
    char* end = any::IsUnsignedSizedInt(key.kind()) ? internal::WriteUint(key.as_uint(), digits)
                                                    : internal::WriteInt(key.as_int(), digits);
    keyed.emplace_back(std::string(digits, end), &value);
  }
  std::stable_sort(keyed.begin() + static_cast<std::ptrdiff_t>(f->begin), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out_.Char('{');
  return true;
}

bool Encoder::OpenRef(const any::Ref& r) {
  if (r == nullptr) {
    out_.Append("null");
    return true;
  }
  Frame* f = Push(Kind::kRef, r.read(), 0);
  if (f == nullptr) return false;
  f->count = 1;
  f->items = r.read();  // the referenced value is written in place of the reference
  return true;
}

Frame* Encoder::Push(Kind kind, const void* identity, std::size_t identity_len) {
  std::vector<Frame>& frames = scratch_->frames;
  bool tracked = false;
  if (frames.size() >= kStartDetectingCyclesAfter) {
    if (!scratch_->on_path.Push(identity, identity_len)) {
      Fail(internal::CycleError(kind));
      return nullptr;
    }
    tracked = true;
  }
  // Built in place: a frame copied in would be stored in pieces and loaded whole, which stalls.
  Frame& f = frames.emplace_back();
  f.kind = kind;
  f.tracked = tracked;
  f.identity = identity;
  return &f;
}

void Encoder::Pop() {
  std::vector<Frame>& frames = scratch_->frames;
  const Frame& f = frames.back();
  if (f.tracked) scratch_->on_path.Pop();  // tracked frames are the innermost ones
  if (f.kind == Kind::kMapStrAny || f.kind == Kind::kPlainMap) {
    scratch_->members.resize(f.begin);
  } else if (f.kind == Kind::kKeyedMap) {
    scratch_->keyed.resize(f.begin);
  }
  frames.pop_back();
}

bool Encoder::ListStep() {
  std::vector<Frame>& frames = scratch_->frames;
  const std::size_t depth = frames.size();
  const Variant* const items = frames.back().items;
  const std::size_t count = frames.back().count;
  for (std::size_t i = frames.back().index; i < count;) {
    if (items[i].kind() == Kind::kFloat64) {
      // Every number the reader gives is one: the separator and the number with one check for
      // room, and no dispatch on the kind.
      const double d = items[i].as_float64();
      if (!std::isfinite(d)) return Fail(internal::NonFiniteError(d));
      char* o = out_.Room(internal::kMaxNumberText + 1);
      *o = ',';
      o += i != 0 ? 1 : 0;
      out_.Advance(internal::WriteFloat64(d, o));
      ++i;
      continue;
    }
    if (items[i].kind() == Kind::kText) {
      // Texts likewise: separator and text with one check for room.
      const std::string_view t = items[i].text();
      if (t.size() <= kStringPiece) {
        char* o = out_.Room(internal::EscapeRoom(t.size()) + 3);
        *o = ',';
        o += i != 0 ? 1 : 0;
        out_.Advance(WriteShortString(t, o));
        ++i;
        continue;
      }
    }
    if (IsLiteral(items[i])) {
      char* o = out_.Room(9);
      *o = ',';
      o += i != 0 ? 1 : 0;
      out_.Advance(WriteLiteral(items[i], o));
      ++i;
      continue;
    }
    if (i != 0) out_.Char(',');
    if (i + kPrefetchAhead < count) Prefetch(items[i + kPrefetchAhead]);
    const Variant& e = items[i++];
    if (!Value(e)) return false;
    if (frames.size() != depth) {  // e opened a container: write its members first
      frames[depth - 1].index = i;
      return true;
    }
  }
  out_.Char(']');
  Pop();
  return true;
}

void Encoder::Key(std::string_view key, bool first) {
  if (key.size() <= kStringPiece) {
    // Separator, key and colon with one check for room.
    char* o = out_.Room(internal::EscapeRoom(key.size()) + 3);
    *o = ',';
    o += first ? 0 : 1;
    *o++ = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    const auto* const end = p + key.size();
    if (p < end) o = internal::WriteEscapedAll(p, end, o);
    *o++ = '"';
    *o++ = ':';
    out_.Advance(o);
    return;
  }
  if (!first) out_.Char(',');
  WriteString(key, &out_);
  out_.Char(':');
}

bool Encoder::StrMapStep() {
  std::vector<Frame>& frames = scratch_->frames;
  const std::size_t depth = frames.size();
  const std::size_t begin = frames.back().begin;
  const std::size_t count = frames.back().count;
  const StrEntry* const entries = frames.back().entries;
  for (std::size_t i = frames.back().index; i < count;) {
    const StrEntry* entry = entries != nullptr ? &entries[i] : scratch_->members[begin + i].entry;
    Key(entry->first, i == 0);
    ++i;
    const Variant& v = entry->second;
    // The usual member values, floats and short texts, without the dispatch on the kind.
    if (v.kind() == Kind::kFloat64) {
      if (!Float64(v.as_float64())) return false;
      continue;
    }
    if (v.kind() == Kind::kText) {
      const std::string_view t = v.text();
      if (t.size() <= kStringPiece) {
        out_.Advance(WriteShortString(t, out_.Room(internal::EscapeRoom(t.size()) + 2)));
        continue;
      }
    }
    if (IsLiteral(v)) {
      out_.Advance(WriteLiteral(v, out_.Room(8)));
      continue;
    }
    if (!Value(v)) return false;
    if (frames.size() != depth) {
      frames[depth - 1].index = i;
      return true;
    }
  }
  out_.Char('}');
  Pop();
  return true;
}

bool Encoder::KeyedMapStep() {
  std::vector<Frame>& frames = scratch_->frames;
  const std::size_t depth = frames.size();
  const std::size_t begin = frames.back().begin;
  const std::size_t count = frames.back().count;
  for (std::size_t i = frames.back().index; i < count;) {
    const auto& [key, value] = scratch_->keyed[begin + i];
    Key(key, i == 0);
    ++i;
    if (!Value(*value)) return false;
    if (frames.size() != depth) {
      frames[depth - 1].index = i;
      return true;
    }
  }
  out_.Char('}');
  Pop();
  return true;
}

bool Encoder::RefStep() {
  std::vector<Frame>& frames = scratch_->frames;
  Frame& f = frames.back();
  if (f.index != 0) {
    Pop();
    return true;
  }
  f.index = 1;
  return Value(*f.items);
}

// The text size of a decoded document kept whole; 0 for anything else.
std::size_t DecodedTextSize(const Variant& v) {
  switch (v.kind()) {
    case Kind::kList:
      return v.list().DecodedTextSize();
    case Kind::kMapStrAny:
    case Kind::kPlainMap:
      return v.str_map().DecodedTextSize();
    default:
      return 0;
  }
}

// About how long the text of `v` will be, from the decoded documents it holds whole: a document
// is written back as about the text it was read from (a little more is allowed for). Looks at
// `v` and at the members of a small list or map, the usual way a reply wraps what a call was
// given; 0 when that tells nothing.
std::size_t ExpectedTextSize(const Variant& v) {
  constexpr std::size_t kMembersLooked = 8;
  std::size_t size = DecodedTextSize(v);
  if (size == 0 && v.kind() == Kind::kList) {
    const any::ListStorage* items = v.list().read();
    if (items != nullptr && items->size() <= kMembersLooked) {
      for (const Variant& item : *items) size += DecodedTextSize(item);
    }
  } else if (size == 0 && (v.kind() == Kind::kMapStrAny || v.kind() == Kind::kPlainMap)) {
    const any::StrMapStorage* members = v.str_map().read();
    if (members != nullptr && members->size() <= kMembersLooked) {
      for (const auto& member : *members)
        size += member.first.size() + DecodedTextSize(member.second);
    }
  }
  return size == 0 ? 0 : size + size / 512 + 2 * internal::EscapeRoom(kStringPiece);
}

}  // namespace

void AppendJSONString(std::string_view s, std::string* out) {
  Sink sink(out);
  WriteString(s, &sink);
  sink.Finish();
}

Status AppendJSON(const any::Variant& v, std::string* out) {
  const std::size_t old_size = out->size();
  Encoder encoder(out, ExpectedTextSize(v));
  if (!encoder.Run(v)) {
    out->resize(old_size);
    return *encoder.error();
  }
  encoder.Finish();
  return Status::Ok();
}

Result<std::string> EncodeJSON(const any::Variant& v) {
  std::string out;
  Status s = AppendJSON(v, &out);
  if (!s.ok()) return s.error();
  return out;
}

}  // namespace qova::jsontext
