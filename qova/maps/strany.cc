#include "qova/maps/strany.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "qova/any/error.h"
#include "qova/any/on_path.h"
#include "qova/any/text.h"

namespace qova::maps {
namespace {

using any::Kind;
using any::Variant;

[[noreturn]] void ThrowAbsent() {
  throw Error("maps: store into an absent map", ErrorCode::kAbsentMap);
}

std::vector<std::string> SnapshotKeys(const any::StrMapStorage& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// One container on the path that Dot is expanding: its path, the handle that keeps it alive and
// the position of its next element or member.
struct DotFrame {
  std::string path;
  Variant container;               // a list, byte string, string-keyed map or keyed map
  const void* identity = nullptr;  // null for byte strings, which cannot hold anything
  std::size_t next = 0;
  std::vector<std::string> keys;  // string-keyed maps: the member keys, taken when entered
};

// The storage that identifies `t` on the current path, or null when `t` adds nothing to the
// expansion (not a container, or absent, or empty).
const void* ContainerIdentity(const Variant& t) {
  switch (t.kind()) {
    case Kind::kList:
      return t.list() && !t.list()->empty() ? t.list().get() : nullptr;
    case Kind::kBytes:
      return t.bytes() && !t.bytes()->empty() ? t.bytes().get() : nullptr;
    case Kind::kMapStrAny:
    case Kind::kPlainMap:
      return t.str_map() && !t.str_map()->empty() ? t.str_map().get() : nullptr;
    case Kind::kKeyedMap:
      return t.keyed_map() && !t.keyed_map()->empty() ? t.keyed_map().get() : nullptr;
    default:
      return nullptr;
  }
}

// Makes a frame for `v`, just stored under `path`, when it is a container to expand: a
// reference is followed one level (a reference to a reference is not), and a container already
// on the path is not expanded again.
void EnterForDot(const std::string& path, const Variant& v, any::OnPathSet* on_path,
                 std::vector<DotFrame>* stack) {
  Variant t = v;
  if (t.kind() == Kind::kRef) {
    if (!t.ref()) return;
    t = *t.ref();
  }
  const void* identity = ContainerIdentity(t);
  if (identity == nullptr || on_path->Contains(identity)) return;
  DotFrame frame;
  frame.path = path;
  if (t.kind() == Kind::kBytes) {
    identity = nullptr;  // holds no containers: never met again below itself
  } else {
    on_path->Push(identity);
  }
  if (t.kind() == Kind::kMapStrAny || t.kind() == Kind::kPlainMap) {
    frame.keys = SnapshotKeys(*t.str_map());
  }
  frame.identity = identity;
  frame.container = std::move(t);
  stack->push_back(std::move(frame));
}

// The member of `f`'s container at f.next (a string-keyed map skips the keys deleted since it
// was entered): its path and value; false when none is left. The caller advances f.next.
bool NextDotChild(DotFrame& f, std::string* child_path, Variant* child) {
  const Variant& c = f.container;
  switch (c.kind()) {
    case Kind::kList:
      if (f.next >= c.list()->size()) return false;
      *child_path = f.path + "." + std::to_string(f.next);
      *child = (*c.list())[f.next];
      return true;
    case Kind::kBytes:
      if (f.next >= c.bytes()->size()) return false;
      *child_path = f.path + "." + std::to_string(f.next);
      *child = Variant::Uint8(static_cast<std::uint8_t>((*c.bytes())[f.next]));
      return true;
    case Kind::kKeyedMap: {
      if (f.next >= c.keyed_map()->size()) return false;
      const auto& [k, v] = (*c.keyed_map())[f.next];
      *child_path = f.path + "." + any::DefaultText(k);
      *child = v;
      return true;
    }
    default:  // string-keyed maps, walked by the keys taken when entered
      for (; f.next < f.keys.size(); ++f.next) {
        auto it = c.str_map()->find(f.keys[f.next]);
        if (it != c.str_map()->end()) {
          *child_path = f.path + "." + it->first.str();
          *child = it->second;
          return true;
        }
      }
      return false;
  }
}

}  // namespace

MapStrAny MakeMap() { return MapStrAny(any::MakeStrMap()); }

MapStrAny MapStrAny::FromVariant(const Variant& v) {
  if (v.kind() == Kind::kMapStrAny || v.kind() == Kind::kPlainMap) return MapStrAny(v.str_map());
  return MapStrAny();
}

void MapStrAny::Del(const std::string& key) {
  if (map_) map_->erase(key);
}

Variant MapStrAny::Get(const std::string& key) const {
  if (!map_) return Variant();
  auto it = map_->find(key);
  return it == map_->end() ? Variant() : it->second;
}

Variant MapStrAny::GetAndDel(const std::string& key) {
  if (!map_) return Variant();
  auto it = map_->find(key);
  if (it == map_->end()) return Variant();
  Variant v = std::move(it->second);
  map_->erase(it);
  return v;
}

Variant MapStrAny::GetOrSet(const std::string& key, Variant value) {
  if (!map_) ThrowAbsent();
  auto [it, inserted] = map_->try_emplace(key, std::move(value));
  return it->second;
}

bool MapStrAny::Has(const std::string& key) const { return map_ && map_->contains(key); }

bool MapStrAny::IsEmpty() const { return Len() == 0; }

any::List MapStrAny::Keys() const {
  std::vector<std::string> keys;
  if (map_) keys = SnapshotKeys(*map_);
  // std::string compares its bytes as unsigned char, so this is the unsigned byte order.
  if (map_ && !map_->sorted()) std::sort(keys.begin(), keys.end());
  auto list = any::MakeList();
  list->reserve(keys.size());
  for (auto& k : keys) list->emplace_back(std::move(k));
  return list;
}

std::int64_t MapStrAny::Len() const { return map_ ? static_cast<std::int64_t>(map_->size()) : 0; }

void MapStrAny::Merge(std::span<const interfaces::MapStrAny* const> others) {
  for (const interfaces::MapStrAny* other : others) {
    if (other == nullptr) throw Error("maps: merge argument is null", ErrorCode::kNullReference);
    other->Range([this](const std::string& k, const Variant& v) {
      Set(k, v);
      return true;
    });
  }
}

void MapStrAny::Range(const RangeFn& fn) const {
  if (!map_) return;
  // The callback may add, replace and delete members (rehashing the table), so walk a snapshot
  // of the keys and look each one up again when its turn comes. `m` keeps the map alive even if
  // the callback re-points this handle.
  const any::StrMap m = map_;
  const std::vector<std::string> keys = SnapshotKeys(*m);
  for (const std::string& k : keys) {
    auto it = m->find(k);
    if (it == m->end()) continue;  // deleted before its turn
    const Variant v = it->second;  // the callback may replace or delete it while it runs
    if (!fn(k, v)) return;
  }
}

void MapStrAny::Set(const std::string& key, Variant value) {
  if (!map_) ThrowAbsent();
  map_->insert_or_assign(key, std::move(value));
}

any::List MapStrAny::Values() const {
  any::List keys = Keys();
  auto values = any::MakeList();
  values->reserve(keys->size());
  for (const Variant& k : *keys) values->push_back(Get(std::string(k.text())));
  return values;
}

MapStrAny MapStrAny::Dot() const {
  MapStrAny r = MakeMap();
  const any::StrMapStorage* source = map_.get();
  Range([&](const std::string& k, const Variant& v) {
    r.dotSet(k, v, source);
    return true;
  });
  return r;
}

void MapStrAny::dotSet(const std::string& key, const Variant& value,
                       const any::StrMapStorage* source) {
  // Depth-first and in order, like the plain recursive walk, but with an explicit stack so that
  // deeply nested values cannot overflow the call stack. `on_path` holds the containers being
  // expanded above the current value; meeting one of them again (a value that contains itself)
  // stores it but does not expand it a second time.
  std::vector<DotFrame> stack;
  any::OnPathSet on_path;
  if (source != nullptr) on_path.Push(source);

  Set(key, value);
  EnterForDot(key, value, &on_path, &stack);
  while (!stack.empty()) {
    DotFrame& f = stack.back();
    std::string child_path;
    Variant child;
    if (!NextDotChild(f, &child_path, &child)) {
      if (f.identity != nullptr) on_path.Pop();
      stack.pop_back();
      continue;
    }
    ++f.next;
    Set(child_path, child);
    EnterForDot(child_path, child, &on_path, &stack);  // may grow the stack; `f` is not used after
  }
}

MapStrAny MapStrAny::UnDot() const {
  MapStrAny r = MakeMap();
  Range([&](const std::string& k, const Variant& v) {
    r.SetUnDot(k, v);
    return true;
  });
  return r;
}

namespace {

// One unfolding of a dotted key in progress: the map it stores into, the key and its head, the
// map taken over or made for the head, and the walk over that map's members (by the keys it
// held when the walk began, looked up again at their turn, as Range does).
struct UnDotFrame {
  MapStrAny target;
  std::string key;
  std::string head;
  MapStrAny map;
  std::vector<std::string> keys;
  std::size_t next = 0;
};

}  // namespace

void MapStrAny::SetUnDot(const std::string& key, Variant value) {
  // The steps nest as deep as the key has dots; an explicit stack of frames keeps that depth on
  // the heap. `unfolding` holds the maps whose walks are under way: taking one of them over
  // again means it holds itself under a head being unfolded, which would never end.
  std::vector<UnDotFrame> frames;
  any::OnPathSet unfolding;

  // Stores `v` under `k` in `m`: a plain Set, or a new frame for a dotted key.
  auto store = [&](MapStrAny m, const std::string& k, Variant v) {
    const std::size_t dot = k.find('.');
    if (dot == std::string::npos) {
      m.Set(k, std::move(v));
      return;
    }
    if (!m.map_) ThrowAbsent();
    UnDotFrame f;
    f.head = k.substr(0, dot);
    // A MapStrAny under head is written into in place; anything else gives way to a new map.
    auto it = m.map_->find(f.head);
    if (it != m.map_->end() && it->second.kind() == Kind::kMapStrAny) {
      f.map = MapStrAny(it->second.str_map());
    } else {
      f.map = MakeMap();
    }
    if (!unfolding.Push(f.map.map_.get())) {
      throw Error("maps: a dotted key unfolds into a map that holds itself");
    }
    f.map.Set(k.substr(dot + 1), std::move(v));
    f.keys = SnapshotKeys(*f.map.map_);
    f.target = std::move(m);
    f.key = k;
    frames.push_back(std::move(f));
  };

  store(*this, key, std::move(value));
  while (!frames.empty()) {
    UnDotFrame& f = frames.back();
    // Unfold the next member still there: the tail just stored, and any dotted keys the
    // taken-over map already held.
    bool found = false;
    while (!found && f.next < f.keys.size()) {
      const std::string& k = f.keys[f.next++];
      auto it = f.map.map_->find(k);
      if (it == f.map.map_->end()) continue;  // deleted before its turn
      found = true;
      Variant v = it->second;
      store(f.map, k, std::move(v));  // may add a frame: `f` is not used after this
    }
    if (found) continue;
    UnDotFrame done = std::move(frames.back());
    frames.pop_back();
    unfolding.Pop();
    done.target.Set(done.head, done.map.ToVariant());
    done.target.Del(done.key);
  }
}

// MapStrAnyRef: each operation checks the reference first, then forwards to the handle.

MapStrAny& MapStrAnyRef::target() const {
  if (target_ == nullptr) {
    throw Error("maps: operation through a null map reference", ErrorCode::kNullReference);
  }
  return *target_;
}

void MapStrAnyRef::Del(const std::string& key) { target().Del(key); }
Variant MapStrAnyRef::Get(const std::string& key) const { return target().Get(key); }
Variant MapStrAnyRef::GetAndDel(const std::string& key) { return target().GetAndDel(key); }
Variant MapStrAnyRef::GetOrSet(const std::string& key, Variant value) {
  return target().GetOrSet(key, std::move(value));
}
bool MapStrAnyRef::Has(const std::string& key) const { return target().Has(key); }
bool MapStrAnyRef::IsEmpty() const { return target().IsEmpty(); }
any::List MapStrAnyRef::Keys() const { return target().Keys(); }
std::int64_t MapStrAnyRef::Len() const { return target().Len(); }
void MapStrAnyRef::Merge(std::span<const interfaces::MapStrAny* const> others) {
  target().Merge(others);
}
void MapStrAnyRef::Range(const RangeFn& fn) const { target().Range(fn); }
void MapStrAnyRef::Set(const std::string& key, Variant value) {
  target().Set(key, std::move(value));
}
any::List MapStrAnyRef::Values() const { return target().Values(); }
MapStrAny MapStrAnyRef::Dot() const { return target().Dot(); }
MapStrAny MapStrAnyRef::UnDot() const { return target().UnDot(); }
void MapStrAnyRef::SetUnDot(const std::string& key, Variant value) {
  target().SetUnDot(key, std::move(value));
}

}  // namespace qova::maps
