// A strict reader of protocol-buffers wire data, for the request decoder.
#ifndef QOVA_MODELCALL_INTERNAL_WIRE_READER_H_
#define QOVA_MODELCALL_INTERNAL_WIRE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qova::modelcall::internal {

// Reads protocol-buffers wire data, checking it as strictly as a conforming decoder does.
class WireReader {
 public:
  explicit WireReader(std::string_view data)
      : p_(reinterpret_cast<const std::uint8_t*>(data.data())), end_(p_ + data.size()) {}

  bool done() const { return p_ == end_; }

  bool ReadVarint(std::uint64_t* value) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const std::uint8_t b = *p_++;
      if (i == 9 && b > 1) return false;  // more than 64 bits
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        *value = v;
        return true;
      }
    }
    return false;
  }

  // Reads a tag; fails on field number 0 or one beyond the largest allowed.
  bool ReadTag(std::uint32_t* number, int* wire_type) {
    std::uint64_t tag = 0;
    if (!ReadVarint(&tag)) return false;
    const std::uint64_t n = tag >> 3;
    if (n == 0 || n > kMaxFieldNumber) return false;
    *number = static_cast<std::uint32_t>(n);
    *wire_type = static_cast<int>(tag & 7);
    return true;
  }

  bool ReadLengthDelimited(std::string_view* out) {
    std::uint64_t len = 0;
    if (!ReadVarint(&len)) return false;
    if (len > static_cast<std::uint64_t>(end_ - p_)) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }

  // Skips the value of a field whose tag has just been read.
  bool SkipValue(std::uint32_t number, int wire_type, int depth) {
    switch (wire_type) {
      case 0: {
        std::uint64_t ignored = 0;
        return ReadVarint(&ignored);
      }
      case 1:
        return Skip(8);
      case 2: {
        std::string_view ignored;
        return ReadLengthDelimited(&ignored);
      }
      case 3: {  // a group: fields up to the matching end-group tag
        if (depth >= kMaxGroupDepth) return false;
        for (;;) {
          std::uint32_t n = 0;
          int wt = 0;
          if (!ReadTag(&n, &wt)) return false;
          if (wt == 4) return n == number;
          if (!SkipValue(n, wt, depth + 1)) return false;
        }
      }
      case 5:
        return Skip(4);
      default:  // an end-group tag outside a group, or a wire type that does not exist
        return false;
    }
  }

 private:
  static constexpr std::uint64_t kMaxFieldNumber = (1u << 29) - 1;
  static constexpr int kMaxGroupDepth = 100;

  bool Skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace qova::modelcall::internal

#endif  // QOVA_MODELCALL_INTERNAL_WIRE_READER_H_
