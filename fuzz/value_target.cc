// Values of every kind, built from the fuzz bytes, through DefaultText, EncodeJSON and the
// dot-path operations of MapStrAny.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "qova/any/error.h"
#include "qova/any/text.h"
#include "qova/any/variant.h"
#include "qova/jsontext/json.h"
#include "qova/maps/strany.h"
#include "qova/testing/same_value.h"

namespace qova::fuzz {

namespace {

using any::Kind;
using any::Variant;
using maps::MapStrAny;

// Reads the fuzz bytes front to back; gives zeros once they run out.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool empty() const { return pos_ >= data_.size(); }
  std::uint8_t U8() { return empty() ? 0 : static_cast<std::uint8_t>(data_[pos_++]); }
  // Takes the bytes most significant first, so 0x01 0x02 gives 258. Missing bytes count as zero:
  // with only 0x01 left, Bits(2) gives 256.
  std::uint64_t Bits(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | U8();
    return v;
  }
  std::string Text(std::size_t max) {
    // The length byte comes first and is reduced to 0..max, then cut to what is left: 30 with max
    // 24 gives 30 % 25 = 5, or 3 if only three bytes remain. pos_ never passes the end, as U8 and
    // Text both stop there, so substr cannot throw.
    const std::size_t want = U8() % (max + 1);
    const std::size_t n = std::min(want, data_.size() - std::min(pos_, data_.size()));
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // A map key: often one with dots in it, so that the dot-path operations have work to do.
  std::string Key() {
    static const char* const kKeys[] = {"a",    "b", "a.b", "a.b.c", ".",     "",  "a.", ".a",
                                        "a..b", "0", "1",   "x.y",   "x.y.z", "x", "l.0"};
    const std::uint8_t pick = U8();
    // The table has 15 keys and the values 0 to 29 select from it, so 2 and 17 both give "a.b".
    // From 30 on the key is free text of up to 8 bytes. Exhausted input gives 0 and thus "a".
    if (pick < 2 * std::size(kKeys)) return kKeys[pick % std::size(kKeys)];
    return Text(8);
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A value of the Other kind that either has JSON text or has none. Build marks the one without as
// unencodable, so CheckEncode expects the writer to refuse it.
class Record : public any::Other {
 public:
  Record(int id, bool has_json) : id_(id), has_json_(has_json) {}
  std::string TypeName() const override { return "fuzz.Record"; }
  std::optional<std::string> JSON() const override {
    if (!has_json_) return std::nullopt;
    return "{\"rec\":" + std::to_string(id_) + "}";
  }

 private:
  int id_;
  bool has_json_;
};

// A built value: its size as a tree (shared parts counted at every place they occur) and
// whether the JSON writer must refuse it.
struct Built {
  Variant value;
  // The defaults fit a writable leaf, so Build can return just {Variant(...)} for one. For a map
  // the size is an upper bound, since a replaced member stays counted.
  std::size_t size = 1;
  bool unencodable = false;
};

// Turns fuzz bytes into Variants and remembers each finished container in pool_, so that later
// values can share it. A container enters the pool only after its children are built, so Build
// makes no cycles until Link has run. The sizes and flags in the pool are not updated by Link.
class Builder {
 public:
  explicit Builder(Reader& in) : in_(in) {}

  static constexpr int kMaxDepth = 10;
  // From this node on Build makes only leaves. Containers already open still finish their loops,
  // so the count can end somewhat higher.
  static constexpr std::size_t kMaxNodes = 400;
  static constexpr std::size_t kMaxTreeSize = 4000;
  static constexpr int kMaxLinks = 3;

  Built Build(int depth) {
    ++nodes_;
    // Ops 0 to 15 never call Build again, so the modulo 16 ends the recursion. On empty input U8
    // gives 0 and the result is null.
    const bool leaf_only = depth >= kMaxDepth || nodes_ >= kMaxNodes || in_.empty();
    const std::uint8_t op = in_.U8() % (leaf_only ? 16 : 28);
    switch (op) {
      case 0:
        return {Variant()};
      case 1:
        return {Variant(in_.U8() % 2 == 1)};
      case 2:
        return {Variant(static_cast<std::int64_t>(in_.Bits(8)))};
      case 3:
        return {Variant::Int8(static_cast<std::int8_t>(in_.U8()))};
      case 4:
        return {Variant::Int16(static_cast<std::int16_t>(in_.Bits(2)))};
      case 5:
        return {Variant::Int32(static_cast<std::int32_t>(in_.Bits(4)))};
      case 6:
        return {Variant::Int64(static_cast<std::int64_t>(in_.Bits(8)))};
      case 7:
        return {Variant::Uint8(in_.U8())};
      case 8:
        return {Variant::Uint16(static_cast<std::uint16_t>(in_.Bits(2)))};
      case 9:
        return {Variant::Uint32(static_cast<std::uint32_t>(in_.Bits(4)))};
      case 10:
        return {Variant::Uint64(in_.Bits(8))};
      case 11: {
        // Any bit pattern can come out, NaN and the infinities included: 0x7ff0000000000000 is
        // infinity. JSON has no notation for a non-finite number, hence the flag.
        const std::uint64_t bits = in_.Bits(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return {Variant(d), 1, !std::isfinite(d)};
      }
      case 12: {
        const std::uint32_t bits = static_cast<std::uint32_t>(in_.Bits(4));
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return {Variant::Float32(f), 1, !std::isfinite(f)};
      }
      case 13:
        return {Variant(in_.Text(24))};
      case 14:
        return {Variant::Bytes(in_.Text(12))};
      case 15:
        return {Absent(in_.U8())};
      case 16: {
        auto list = any::MakeList();
        // The Variant shares the list with the local handle, so elements pushed through it later
        // show up in b.value.
        Built b{Variant::FromList(list)};
        const int n = in_.U8() % 6;
        for (int i = 0; i < n; ++i) {
          Built child = Build(depth + 1);
          const bool bad = child.unencodable;
          // A child that Add turns away leaves no mark: the flag follows only what was stored.
          if (Add(b, std::move(child), [&](Variant v) { list->push_back(std::move(v)); })) {
            b.unencodable = b.unencodable || bad;
          }
        }
        return Keep(std::move(b));
      }
      case 17:
      case 18: {
        auto map = any::MakeStrMap();
        Built b{op == 17 ? Variant::FromMapStrAny(map) : Variant::FromPlainMap(map)};
        const int n = in_.U8() % 6;
        std::unordered_map<std::string, bool> unwritable;  // a later store under a key replaces
        for (int i = 0; i < n; ++i) {
          std::string key = in_.Key();
          Built child = Build(depth + 1);
          const bool bad = child.unencodable;
          if (Add(b, std::move(child), [&](Variant v) { (*map)[key] = std::move(v); })) {
            // Set only after a successful store. If "a" gets NaN and then 1, the entry ends as
            // false and the map must encode; if Add refuses the 1, the NaN and its flag both stay.
            unwritable[key] = bad;
          }
        }
        for (const auto& [key, bad] : unwritable) b.unencodable = b.unencodable || bad;
        return Keep(std::move(b));
      }
      case 19: {
        auto keyed = any::MakeKeyedMap();
        Built b{Variant::FromKeyedMap(keyed)};
        const int n = in_.U8() % 5;
        for (int i = 0; i < n; ++i) {
          Built key = KeyedMapKey();
          bool seen = false;
          // The keyed map is filled by appending pairs, so this scan is what keeps its keys
          // distinct. A repeated key is skipped before a child is built for it.
          for (const auto& [k, v] : *keyed) seen = seen || k == key.value;
          if (seen) continue;
          const Kind k = key.value.kind();
          Built child = Build(depth + 1);
          // Only integer keys are expected to be writable: a boolean or floating-point key makes
          // the map unencodable whatever its child is.
          const bool bad = child.unencodable || (k != Kind::kInt && !any::IsSizedInt(k));
          if (Add(b, std::move(child),
                  [&](Variant v) { keyed->emplace_back(key.value, std::move(v)); })) {
            b.unencodable = b.unencodable || bad;
          }
        }
        return Keep(std::move(b));
      }
      case 20: {
        Built inner = Build(depth + 1);
        Built b{Variant::NewRef(inner.value), inner.size + 1, inner.unencodable};
        return Keep(std::move(b));
      }
      case 21: {
        const bool has_json = in_.U8() % 2 == 0;
        return {Variant::FromOther(std::make_shared<Record>(nodes_, has_json)), 1, !has_json};
      }
      case 22:
      case 23: {
        // Share a value made before: the same handle at a second place.
        if (pool_.empty()) return {Variant()};
        const Built& shared = pool_[in_.U8() % pool_.size()];
        // Checked here as well as in Add, because a value placed straight in the top map or behind
        // a reference does not pass through Add. Sharing a container inside the next one can
        // double the tree at each step, so a few bytes could otherwise ask for a huge one.
        if (tree_size_ + shared.size > kMaxTreeSize) return {Variant()};
        return shared;
      }
      default:
        // Ops 24 to 27 spend one level of depth and draw again, so this too ends at kMaxDepth.
        return Build(depth + 1);
    }
  }

  // Makes containers made earlier hold one another (a map holding itself, a list holding its
  // own parent), so that values contain themselves. Gives the number of links made.
  int Link() {
    int links = 0;
    while (links < kMaxLinks && !pool_.empty() && in_.U8() % 2 == 1) {
      // The pool holds only containers created with a handle, never those from Absent, so the
      // dereferences below have a target. The reference stays valid because the pool does not grow
      // in this loop.
      const Variant& to = pool_[in_.U8() % pool_.size()].value;
      Variant what = pool_[in_.U8() % pool_.size()].value;
      if (in_.U8() % 2 == 1) what = Variant::NewRef(what);
      switch (to.kind()) {
        case Kind::kList:
          to.list()->push_back(what);
          break;
        case Kind::kMapStrAny:
        case Kind::kPlainMap:
          (*to.str_map())[in_.Key()] = what;
          break;
        case Kind::kKeyedMap:
          // Keys 1000 to 1002 keep the links of one call distinct.
          to.keyed_map()->emplace_back(Variant::Uint64(1000 + links), what);
          break;
        case Kind::kRef:
          *to.ref() = what;
          break;
        default:
          break;
      }
      // A link counts even if it closes no cycle or hangs on a container dropped from the value,
      // so a non-zero count means only that the value may hold itself.
      ++links;
    }
    return links;
  }

  // Every container made; they may have been dropped from the value by later stores and still
  // hold themselves.
  std::vector<Variant> Containers() const {
    std::vector<Variant> out;
    for (const Built& b : pool_) out.push_back(b.value);
    return out;
  }

 private:
  Variant Absent(std::uint8_t which) {
    switch (which % 6) {
      case 0:
        return Variant::FromBytes(nullptr);
      case 1:
        return Variant::FromList(nullptr);
      case 2:
        return Variant::FromMapStrAny(nullptr);
      case 3:
        return Variant::FromPlainMap(nullptr);
      case 4:
        return Variant::FromKeyedMap(nullptr);
      default:
        return Variant::FromRef(nullptr);
    }
  }

  // Every key here is finite. Case 0 covers -30000 to 35535, and case 3 gives quarters, so the
  // bytes 0x00 0x05 become 1.25.
  Built KeyedMapKey() {
    switch (in_.U8() % 7) {
      case 0:
        return {Variant(static_cast<std::int64_t>(in_.Bits(2)) - 30000)};
      case 1:
        return {Variant::Int8(static_cast<std::int8_t>(in_.U8()))};
      case 2:
        return {Variant::Uint32(static_cast<std::uint32_t>(in_.Bits(4)))};
      case 3:
        return {Variant(static_cast<double>(in_.Bits(2)) / 4)};
      case 4:
        return {Variant::Float32(static_cast<float>(in_.U8()) * 1e6f)};
      case 5:
        return {Variant(in_.U8() % 2 == 1)};
      default:
        return {Variant::Uint64(in_.Bits(8))};
    }
  }

  // Stores `child` into `parent` unless the tree would grow too big; true when stored.
  template <class Store>
  bool Add(Built& parent, Built child, Store store) {
    // tree_size_ grows over the builder's whole life and never shrinks, and nested parts count
    // again at each level. For a list holding a list of one integer it rises by 1 for the integer
    // and by 2 for the inner list.
    if (tree_size_ + child.size > kMaxTreeSize) return false;
    tree_size_ += child.size;
    parent.size += child.size;
    store(std::move(child.value));
    return true;
  }

  Built Keep(Built b) {
    pool_.push_back(b);
    return b;
  }

  Reader& in_;
  std::vector<Built> pool_;  // every container made, for sharing and linking
  std::size_t nodes_ = 0;
  std::size_t tree_size_ = 0;
};

// Empties every container reachable from `roots`, so that values holding themselves are freed.
void ClearAll(std::vector<Variant> roots) {
  // Holds container addresses, so one met twice, or inside itself, is emptied once and the walk
  // over a cycle ends. No container is created during the walk, so an address cannot come to mean
  // another one.
  std::unordered_set<const void*> seen;
  std::vector<Variant> stack = std::move(roots);
  while (!stack.empty()) {
    // Moved out first, because the pushes below may reallocate the stack. The handle in v also
    // keeps the container alive while it is emptied.
    Variant v = std::move(stack.back());
    stack.pop_back();
    switch (v.kind()) {
      case Kind::kList:
        if (v.list() && seen.insert(v.list().get()).second) {
          // Elements go onto the stack before the clear, so deep nesting is taken apart by this
          // loop and not by nested destructors.
          for (Variant& e : *v.list()) stack.push_back(std::move(e));
          v.list()->clear();
        }
        break;
      case Kind::kMapStrAny:
      case Kind::kPlainMap:
        if (v.str_map() && seen.insert(v.str_map().get()).second) {
          for (auto& [k, e] : *v.str_map()) stack.push_back(std::move(e));
          v.str_map()->clear();
        }
        break;
      case Kind::kKeyedMap:
        if (v.keyed_map() && seen.insert(v.keyed_map().get()).second) {
          for (auto& [k, e] : *v.keyed_map()) {
            stack.push_back(std::move(k));
            stack.push_back(std::move(e));
          }
          v.keyed_map()->clear();
        }
        break;
      case Kind::kRef:
        if (v.ref() && seen.insert(v.ref().get()).second) {
          stack.push_back(std::move(*v.ref()));
          *v.ref() = Variant();
        }
        break;
      default:
        break;
    }
  }
}

// must_fail says what the writer has to do: true means refuse, false means write, and nullopt
// accepts either. The value_or defaults differ so that nullopt passes in both branches: true after
// a failure, false after a success.
void CheckEncode(const Variant& v, std::optional<bool> must_fail) {
  Result<std::string> e1 = jsontext::EncodeJSON(v);
  if (!e1.ok()) {
    const Error& e = e1.error();
    Check(e.code() == ErrorCode::kUnsupportedType || e.code() == ErrorCode::kUnsupportedValue,
          "EncodeJSON failed with an unexpected code: " + e.message());
    Check(e.message().starts_with("json: unsupported "), "EncodeJSON message: " + e.message());
    Check(must_fail.value_or(true), "EncodeJSON refused a writable value: " + e.message());
    return;
  }
  Check(!must_fail.value_or(false), "EncodeJSON wrote a value it must refuse: " + e1.value());
  Result<Variant> d1 = jsontext::DecodeJSONValue(e1.value());
  Check(d1.ok(), "EncodeJSON wrote text that does not read back: " + e1.value().substr(0, 200));
  Result<std::string> e2 = jsontext::EncodeJSON(d1.value());
  Check(e2.ok(), "a read value does not encode");
  Result<Variant> d2 = jsontext::DecodeJSONValue(e2.value());
  Check(d2.ok(), "the second text does not read back");
  // Stability is required from the second text on. The first is written from kinds that reading
  // may not give back, so e1 is not compared.
  Result<std::string> e3 = jsontext::EncodeJSON(d2.value());
  Check(e3.ok() && e3.value() == e2.value(), "encode/decode is not stable: " + e2.value());
}

}  // namespace

void ValueOne(std::string_view data) {
  Reader in(data);
  Builder builder(in);

  // The top level is a MapStrAny, as the dot-path operations need one.
  MapStrAny m = maps::MakeMap();
  std::unordered_map<std::string, bool> unwritable;  // by member key; a later Set replaces
  const int members = in.U8() % 8;
  for (int i = 0; i < members; ++i) {
    std::string key = in.Key();
    Built b = builder.Build(1);
    unwritable[key] = b.unencodable;
    m.Set(key, std::move(b.value));
  }
  bool unencodable = false;
  bool dotted_keys = false;
  for (const auto& [key, bad] : unwritable) {
    unencodable = unencodable || bad;
    dotted_keys = dotted_keys || key.find('.') != std::string::npos;
  }
  // Runs after the flags are gathered, as it changes containers that the members may already hold.
  const int links = builder.Link();
  const Variant root = m.ToVariant();

  (void)any::DefaultText(root);
  (void)any::DefaultText(Variant::NewRef(root));
  // After links, the value may hold itself: the writer must then refuse it, and may refuse it
  // for the reasons it had before.
  CheckEncode(root, links == 0 ? std::optional<bool>(unencodable) : std::nullopt);

  // Dot keeps every member of the source; a member whose key has no dot cannot be overwritten
  // by an expansion's path and keeps its very value.
  MapStrAny dotted = m.Dot();
  Check(!dotted.is_absent() && dotted.Len() >= m.Len(), "Dot lost members");
  m.Range([&](const std::string& key, const Variant& value) {
    Check(dotted.Has(key), "Dot lost the member " + key);
    if (key.find('.') == std::string::npos) {
      Check(testing::SameValue(dotted.Get(key), value), "Dot changed the member " + key);
    }
    return true;
  });
  (void)any::DefaultText(dotted.ToVariant());

  std::vector<Variant> results = {root, dotted.ToVariant()};
  // UnDot of a map without dotted keys is a copy of its members.
  try {
    MapStrAny undotted = m.UnDot();
    results.push_back(undotted.ToVariant());
    // With a key such as "a.b" UnDot may nest members, so size and values are compared only when
    // no key has a dot.
    if (!dotted_keys) {
      Check(undotted.Len() == m.Len(), "UnDot of a map without dotted keys changed its size");
      m.Range([&](const std::string& key, const Variant& value) {
        Check(testing::SameValue(undotted.Get(key), value), "UnDot changed the member " + key);
        return true;
      });
    }
  } catch (const Error& e) {
    // An Error is an accepted outcome as long as it carries a message; any other exception leaves
    // ValueOne.
    Check(!e.message().empty(), "UnDot raised without a message");
  }
  try {
    MapStrAny round = dotted.UnDot();
    results.push_back(round.ToVariant());
    (void)any::DefaultText(round.ToVariant());
  } catch (const Error& e) {
    Check(!e.message().empty(), "UnDot raised without a message");
  }
  try {
    Built b = builder.Build(1);
    // A copy is kept before the move, so ClearAll has the value even when SetUnDot raises.
    results.push_back(b.value);
    m.SetUnDot(in.Key(), std::move(b.value));
    (void)any::DefaultText(root);
  } catch (const Error& e) {
    Check(!e.message().empty(), "SetUnDot raised without a message");
  }

  for (Variant& v : builder.Containers()) results.push_back(std::move(v));
  // Reference counts alone never free values in a cycle, so everything gathered is emptied before
  // the handles go.
  ClearAll(std::move(results));
}

}  // namespace qova::fuzz
