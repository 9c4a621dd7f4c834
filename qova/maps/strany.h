// MapStrAny: a handle to a map from text keys to Variants (any::StrMapStorage), with dot-path
// flattening.
//
// A handle is either absent (it refers to no map; default-constructed handles are absent) or
// present. Copies of a handle share one map: a change made through one is seen through all.
// Reading operations treat an absent map as an empty one and never fail; storing into an
// absent map (Set, GetOrSet, Merge with members to copy, SetUnDot) throws qova::Error with
// ErrorCode::kAbsentMap and changes nothing. MakeMap() makes a present, empty map.
//
// Stored in a Variant, a map keeps the kind kMapStrAny, distinct from a plain map (kPlainMap)
// with the same storage type.
//
// Thread-safety: no lock is taken. Concurrent readers are fine; a writer must be alone.
#ifndef QOVA_MAPS_STRANY_H_
#define QOVA_MAPS_STRANY_H_

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "qova/any/variant.h"
#include "qova/maps/strany_interface.h"

namespace qova::maps {

class MapStrAny : public interfaces::MapStrAny {
 public:
  MapStrAny() = default;  // absent
  explicit MapStrAny(any::StrMap storage) : map_(std::move(storage)) {}
  MapStrAny(const MapStrAny&) = default;
  MapStrAny& operator=(const MapStrAny&) = default;
  MapStrAny(MapStrAny&&) noexcept = default;
  MapStrAny& operator=(MapStrAny&&) noexcept = default;
  ~MapStrAny() override = default;

  // Shares the storage of a kMapStrAny or kPlainMap Variant (absent when that handle is);
  // any other kind gives an absent map.
  static MapStrAny FromVariant(const any::Variant& v);

  const any::StrMap& storage() const { return map_; }
  bool is_absent() const { return map_ == nullptr; }
  // True when both handles refer to the same map (or both are absent).
  bool SameMap(const MapStrAny& other) const { return map_ == other.map_; }

  // This handle as a Variant of the kind kMapStrAny, sharing the map.
  any::Variant ToVariant() const { return any::Variant::FromMapStrAny(map_); }
  operator any::Variant() const { return ToVariant(); }  // NOLINT: a map is a value

  // The interface operations.
  void Del(const std::string& key) override;
  any::Variant Get(const std::string& key) const override;
  any::Variant GetAndDel(const std::string& key) override;
  any::Variant GetOrSet(const std::string& key, any::Variant value) override;
  bool Has(const std::string& key) const override;
  bool IsEmpty() const override;
  any::List Keys() const override;
  std::int64_t Len() const override;
  using interfaces::MapStrAny::Merge;
  void Merge(std::span<const interfaces::MapStrAny* const> others) override;
  void Range(const RangeFn& fn) const override;
  void Set(const std::string& key, any::Variant value) override;
  any::List Values() const override;

  // Dot paths. A path joins member keys and list positions with "."; there is no escaping.
  //
  // Dot gives a new, present map holding every member of this map and, besides, every nested
  // member of its lists, byte strings and maps (of all three kinds) under its dot path. Nothing
  // is copied: members share their content with the source. One level of reference is
  // followed. When paths meet, the value stored last stays; which one that is depends on the
  // walk order. A list or map that is already being expanded further up the same path (a value
  // that contains itself) is stored under its path but not expanded again.
  MapStrAny Dot() const;
  MapStrAny Flatten() const { return Dot(); }
  // UnDot gives a new, present map built by SetUnDot of every member of this map. It may take
  // over and write into nested MapStrAny values of this map (see SetUnDot).
  MapStrAny UnDot() const;
  MapStrAny UnFlatten() const { return UnDot(); }
  // Stores `value` under the dotted `key`, building nested maps on the way: a key without "."
  // is a plain Set. Otherwise the key is split at its first "." into head and tail; a
  // MapStrAny under head is taken over and written into (it is not copied), any other member is
  // replaced by a new map; tail is stored in that map, whose own dotted keys are then unfolded
  // in the same way; the map is stored under head and the dotted key itself is removed. Keys
  // may hold any number of dots: the unfolding keeps its work on the heap, not the call stack.
  // Throws qova::Error on an absent map (or an absent MapStrAny under head), and when a map
  // whose unfolding is under way would be taken over again (a map that holds itself under a
  // head it unfolds, which would never end); what was written before the error stays.
  void SetUnDot(const std::string& key, any::Variant value);

 private:
  friend MapStrAny MakeMap();

  // Stores `value` under `key` in this map and then its expansion under the paths below `key`.
  // `source`, the map being flattened, counts as already being expanded.
  void dotSet(const std::string& key, const any::Variant& value, const any::StrMapStorage* source);

  any::StrMap map_;
};

// A new, present, empty map.
MapStrAny MakeMap();

// A reference to a MapStrAny handle: every operation acts on the handle it designates, exactly
// as the operation on that handle would, absent or present. Through a null reference every
// operation throws qova::Error with ErrorCode::kNullReference before doing anything else.
class MapStrAnyRef : public interfaces::MapStrAny {
 public:
  explicit MapStrAnyRef(maps::MapStrAny* target) : target_(target) {}

  maps::MapStrAny* get() const { return target_; }
  bool is_null() const { return target_ == nullptr; }

  void Del(const std::string& key) override;
  any::Variant Get(const std::string& key) const override;
  any::Variant GetAndDel(const std::string& key) override;
  any::Variant GetOrSet(const std::string& key, any::Variant value) override;
  bool Has(const std::string& key) const override;
  bool IsEmpty() const override;
  any::List Keys() const override;
  std::int64_t Len() const override;
  using interfaces::MapStrAny::Merge;
  void Merge(std::span<const interfaces::MapStrAny* const> others) override;
  void Range(const RangeFn& fn) const override;
  void Set(const std::string& key, any::Variant value) override;
  any::List Values() const override;

  maps::MapStrAny Dot() const;
  maps::MapStrAny Flatten() const { return Dot(); }
  maps::MapStrAny UnDot() const;
  maps::MapStrAny UnFlatten() const { return UnDot(); }
  void SetUnDot(const std::string& key, any::Variant value);

 private:
  maps::MapStrAny& target() const;  // throws on a null reference

  maps::MapStrAny* target_;
};

}  // namespace qova::maps

#endif  // QOVA_MAPS_STRANY_H_
