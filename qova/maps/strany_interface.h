// The MapStrAny interface: the operations that a map-like object with text keys offers to
// others. The map type qova::maps::MapStrAny implements it, and so does a reference to a map
// handle (qova::maps::MapStrAnyRef). Merge takes its arguments through this interface and uses
// only their Range, so any object that offers these operations can be merged into a map.
//
// It keeps the namespace qova::interfaces beside the map's qova::maps: both are named MapStrAny.
//
// Implementations take no lock: any number of tasks may read one object at once, but a task
// that changes it must be the only one using it.
#ifndef QOVA_MAPS_STRANY_INTERFACE_H_
#define QOVA_MAPS_STRANY_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>

#include "qova/any/variant.h"

namespace qova::interfaces {

class MapStrAny {
 public:
  // The callback of Range: given a member's key and value, gives false to end the walk.
  using RangeFn = std::function<bool(const std::string& key, const any::Variant& value)>;

  virtual ~MapStrAny();

  // Removes the member under `key`; does nothing when it is missing.
  virtual void Del(const std::string& key) = 0;
  // The value under `key`; null when the key is missing.
  virtual any::Variant Get(const std::string& key) const = 0;
  // Removes the member under `key` and gives its value; null, and no change, when missing.
  virtual any::Variant GetAndDel(const std::string& key) = 0;
  // The value under `key` when present (nothing is stored); otherwise stores `value` under the
  // key and gives it.
  virtual any::Variant GetOrSet(const std::string& key, any::Variant value) = 0;
  // True when `key` is present; a member holding null counts as present.
  virtual bool Has(const std::string& key) const = 0;
  // True when Len() is 0.
  virtual bool IsEmpty() const = 0;
  // A present list of every key as text, ascending by unsigned bytes.
  virtual any::List Keys() const = 0;
  // The number of members.
  virtual std::int64_t Len() const = 0;
  // Copies the members of each argument, in the order given, into this object, by walking the
  // argument with Range and storing each member. Later arguments overwrite earlier ones. A null
  // pointer raises qova::Error when the walk reaches it; arguments before it have been merged.
  virtual void Merge(std::span<const MapStrAny* const> others) = 0;
  void Merge(std::initializer_list<const MapStrAny*> others = {}) {
    Merge(std::span<const MapStrAny* const>(others.begin(), others.size()));
  }
  // Calls `fn` once per member, on the calling task, until a call gives false. The callback may
  // set, replace and delete members of the object being walked: members present at the start
  // and not deleted before their turn are visited exactly once, with the value they hold at the
  // moment of the visit; deleted ones are not visited; added ones may or may not be. The order
  // is not fixed. The key and value given to the callback stay valid until it returns, whatever
  // it does to the object (the map type hands over copies, never references into its storage);
  // a callback that keeps them longer must copy them.
  virtual void Range(const RangeFn& fn) const = 0;
  // Stores `value` under `key`, replacing what was there.
  virtual void Set(const std::string& key, any::Variant value) = 0;
  // A present list of every value, in the order of Keys().
  virtual any::List Values() const = 0;

 protected:
  MapStrAny() = default;
  MapStrAny(const MapStrAny&) = default;
  MapStrAny& operator=(const MapStrAny&) = default;
};

}  // namespace qova::interfaces

#endif  // QOVA_MAPS_STRANY_INTERFACE_H_
