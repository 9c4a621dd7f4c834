// The order in which the JSON writer writes a map's members. Internal to qova/jsontext.
#ifndef QOVA_JSONTEXT_ENCODE_ORDER_H_
#define QOVA_JSONTEXT_ENCODE_ORDER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qova/any/variant.h"

namespace qova::jsontext::internal {

using StrEntry = any::StrMapStorage::value_type;

// A map member with the first eight bytes of its key as a big-endian number (zero-padded), so
// that most comparisons while sorting need not look at the key's text.
struct SortedMember {
  std::uint64_t prefix;
  const StrEntry* entry;
};

inline SortedMember Member(const StrEntry& e) {
  const std::string_view k = e.first;
  unsigned char bytes[8] = {};
  std::memcpy(bytes, k.data(), std::min<std::size_t>(k.size(), 8));
  std::uint64_t prefix = 0;
  for (unsigned char b : bytes) prefix = (prefix << 8) | b;
  return SortedMember{prefix, &e};
}

// Unsigned byte order of the keys. Equal prefixes (a key shorter than eight bytes is padded
// with zeros, so "a" and "a\0" tie) fall back to the whole text.
inline bool KeyLess(const SortedMember& a, const SortedMember& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return a.entry->first < b.entry->first;
}

// Appends the members of `m` to *members in ascending order of their keys' bytes. (Only maps
// that gave up their key order, which are large, need it.)
inline void AppendSortedMembers(const any::StrMapStorage& m, std::vector<SortedMember>* members) {
  const std::size_t begin = members->size();
  for (const StrEntry& e : m) members->push_back(Member(e));
  std::sort(members->begin() + static_cast<std::ptrdiff_t>(begin), members->end(), KeyLess);
}

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_ENCODE_ORDER_H_
