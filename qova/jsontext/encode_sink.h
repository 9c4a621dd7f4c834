// The output buffer of the JSON writer. Internal to qova/jsontext.
#ifndef QOVA_JSONTEXT_ENCODE_SINK_H_
#define QOVA_JSONTEXT_ENCODE_SINK_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qova::jsontext::internal {

// The JSON text being written: a cursor into `out`'s own buffer, which is kept larger than the
// text (grown by doubling) and cut to size at the end, so that small pieces are stored without
// a call each.
class Sink {
 public:
  // What a Sink starts with at least: a typical call's text fits without growing.
  static constexpr std::size_t kInitialRoom = 256;

  explicit Sink(std::string* out) : out_(out) {
    const std::size_t used = out_->size();
    out_->resize(std::max<std::size_t>(out_->capacity(), used + kInitialRoom));
    p_ = out_->data() + used;
    end_ = out_->data() + out_->size();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // The cursor, with room for `n` more bytes after it; Advance moves it past what was written.
  char* Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) Grow(n);
    return p_;
  }
  void Advance(char* new_cursor) { p_ = new_cursor; }

  void Char(char c) { *Room(1) = c, ++p_; }
  void Append(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    p_ += s.size();
  }
  // Cuts `out` to what was written.
  void Finish() { out_->resize(static_cast<std::size_t>(p_ - out_->data())); }

 private:
  void Grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - out_->data());
    out_->resize(std::max(out_->size() * 2, used + n));
    p_ = out_->data() + used;
    end_ = out_->data() + out_->size();
  }

  std::string* out_;
  char* p_;
  char* end_;
};

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_ENCODE_SINK_H_
