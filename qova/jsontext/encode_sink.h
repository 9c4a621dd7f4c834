// The output buffer of the JSON writer. Internal to qova/jsontext.
#ifndef QOVA_JSONTEXT_ENCODE_SINK_H_
#define QOVA_JSONTEXT_ENCODE_SINK_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qova::jsontext::internal {

// The JSON text being written, appended to `out` at the end. It is written at a cursor into a
// buffer kept larger than the text (grown by doubling), so that small pieces are stored without
// a call each. With a `buffer` (the thread's, kept between writes), a text up to kMaxBuffered
// bytes is written there and then copied to `out` at its exact size: neither the growing nor
// the zero-filling of `out` that resizing does is paid again on each write. A longer text, or
// any text without a buffer, is written in `out`'s own buffer, cut to size at the end. Growing
// that buffer copies what is written and leaves the old one behind, which for a large text costs
// more memory than the text: a text of known length gets its room at once.
class Sink {
 public:
  // What a Sink starts with at least: a typical call's text fits without growing.
  static constexpr std::size_t kInitialRoom = 256;
  // The largest text written in the buffer; the buffer does not grow beyond it.
  static constexpr std::size_t kMaxBuffered = 256 * 1024;

  // `expected` is about how long the text will be, when known (else 0): a text longer than the
  // buffer is then written in `out` from the start, with that much room made at once.
  explicit Sink(std::string* out, std::string* buffer = nullptr, std::size_t expected = 0)
      : out_(out), buffer_(buffer) {
    if (expected > kMaxBuffered) {
      buffer_ = nullptr;
      UseOut(expected);
      return;
    }
    if (buffer_ != nullptr) {
      // The buffer's size is its room: it is zero-filled only when it grows.
      if (buffer_->size() < kInitialRoom) buffer_->resize(kInitialRoom);
      base_ = buffer_->data();
      p_ = base_;
      end_ = base_ + buffer_->size();
      return;
    }
    UseOut(0);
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
  // Leaves `out` holding what it held before and what was written.
  void Finish() {
    if (buffer_ != nullptr) {
      out_->append(base_, static_cast<std::size_t>(p_ - base_));
    } else {
      out_->resize(static_cast<std::size_t>(p_ - out_->data()));
    }
  }

 private:
  // Writes from here on in `out`'s own buffer, with room for `n` bytes beyond its old content.
  void UseOut(std::size_t n) {
    const std::size_t used = out_->size();
    out_->resize(std::max<std::size_t>(out_->capacity(), used + std::max(n, kInitialRoom)));
    p_ = out_->data() + used;
    end_ = out_->data() + out_->size();
  }

  void Grow(std::size_t n) {
    if (buffer_ != nullptr) {
      const std::size_t used = static_cast<std::size_t>(p_ - base_);
      const std::size_t size = std::max(buffer_->size() * 2, used + n);
      if (size <= kMaxBuffered) {
        buffer_->resize(size);
        base_ = buffer_->data();
        p_ = base_ + used;
        end_ = base_ + buffer_->size();
        return;
      }
      // Too long for the buffer: what was written moves to `out`, with room for as much again.
      out_->reserve(out_->size() + std::max(2 * used, used + n));
      out_->append(base_, used);
      buffer_ = nullptr;
      UseOut(n);
      return;
    }
    const std::size_t used = static_cast<std::size_t>(p_ - out_->data());
    out_->resize(std::max(out_->size() * 2, used + n));
    p_ = out_->data() + used;
    end_ = out_->data() + out_->size();
  }

  std::string* out_;
  std::string* buffer_;   // null once the text is written in `out`
  char* base_ = nullptr;  // the buffer's start
  char* p_;
  char* end_;
};

}  // namespace qova::jsontext::internal

#endif  // QOVA_JSONTEXT_ENCODE_SINK_H_
