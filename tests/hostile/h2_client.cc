/*
 * Encodes and decodes HTTP/2 frames and HPACK header fields by hand over a blocking Unix socket,
 * so a caller decides each byte sent, well formed or not. The builders return plain strings that
 * callers concatenate and write in one go. On the way back, Await moves socket bytes into a
 * buffer, cuts complete frames from it, runs header blocks through the HPACK decoder and gathers
 * what concerns one stream into a StreamOutcome. The buffer, the dynamic table and the header
 * block being assembled outlive a call, so successive Await calls continue the same connection.
 */
#include "tests/hostile/h2_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qova/testing/unix_socket.h"

namespace qova::hostile {

// A const array at namespace scope would have internal linkage; the extern declaration in the
// header is what makes this one visible to other files.
const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

namespace {

// The HPACK static table (RFC 7541, appendix A); index 1 is the first entry.
const std::pair<const char*, const char*> kStaticTable[] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};
// 61 entries, so index 62 is the newest entry of the dynamic table.
constexpr size_t kStaticCount = sizeof(kStaticTable) / sizeof(kStaticTable[0]);

// Writes an HPACK integer: a value below the prefix's maximum fits in the first byte, otherwise
// the prefix is all ones and the rest follows in 7-bit groups, lowest first. With a 7-bit prefix,
// 300 becomes 7f ad 01: 127, then 173 split into 45 with the continuation bit, and 1. A value
// equal to the maximum still needs a closing zero byte (127 is 7f 00).
void PutInt(std::string& out, std::uint8_t first, int prefix_bits, size_t value) {
  const size_t max = (size_t{1} << prefix_bits) - 1;
  if (value < max) {
    out += static_cast<char>(first | value);
    return;
  }
  out += static_cast<char>(first | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void PutString(std::string& out, const std::string& s) {
  PutInt(out, 0x00, 7, s.size());
  out += s;
}

// The inverse of PutInt: 7f ad 01 gives 127 + 45 + (1 << 7) = 300. Bits above the prefix are
// masked off, so callers must test them first. On failure `pos` may already have moved and `value`
// is left untouched.
bool GetInt(const std::string& in, size_t& pos, int prefix_bits, size_t* value) {
  if (pos >= in.size()) return false;
  const size_t max = (size_t{1} << prefix_bits) - 1;
  size_t v = static_cast<unsigned char>(in[pos++]) & max;
  if (v == max) {
    int shift = 0;
    for (;;) {
      // Shifts of 0, 7, 14, 21 and 28 are accepted, so at most five continuation bytes are read
      // and a run of bytes with the high bit set cannot shift past the width of the value.
      if (pos >= in.size() || shift > 28) return false;
      unsigned char b = static_cast<unsigned char>(in[pos++]);
      v += static_cast<size_t>(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
  }
  *value = v;
  return true;
}

// A string literal. Huffman-coded strings are not decoded: the test sees "<huffman>".
bool GetString(const std::string& in, size_t& pos, std::string* out) {
  if (pos >= in.size()) return false;
  // The Huffman bit shares its byte with the length, so it is read before GetInt masks it off and
  // moves `pos`.
  const bool huffman = (static_cast<unsigned char>(in[pos]) & 0x80) != 0;
  size_t len = 0;
  if (!GetInt(in, pos, 7, &len) || pos + len > in.size()) return false;
  *out = huffman ? "<huffman>" : in.substr(pos, len);
  pos += len;
  return true;
}

// Big-endian read without a bounds check: the caller makes sure that four bytes exist at `at`. The
// casts to unsigned char keep bytes of 0x80 and above from being sign-extended over the other
// bits.
std::uint32_t Get32(const std::string& s, size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

}  // namespace

RawConnection::RawConnection(const std::string& path) : fd_(testing::ConnectUnix(path)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// send may take only part of the bytes, so the loop continues from `done`. Empty input succeeds
// without touching the socket.
bool RawConnection::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the whole test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Only the sending direction ends; replies can still be read afterwards.
void RawConnection::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::Read(std::string* out, std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A timeout and a failed or interrupted poll all count as "still open"; the callers loop against
  // their own deadline.
  if (ready <= 0) return true;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  out->append(buf, static_cast<size_t>(n));
  return true;
}

bool RawConnection::ReadUntilClosed(std::string* out, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The clock moves between the loop test and the subtraction, so `left` may be zero or
    // negative. The floor of 1 ms matters because poll takes a negative timeout as waiting without
    // end.
    if (!Read(out, std::max(left, std::chrono::milliseconds(1)))) return true;
  }
  return false;
}

// Nothing is checked against the protocol, so wrong lengths for a type or a wrong stream can be
// sent on purpose. The length always matches the payload up to 24 bits (300 bytes gives 00 01 2c),
// and the reserved top bit of the stream id is cleared.
std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
  std::string out;
  const size_t n = payload.size();
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>((stream >> 24) & 0x7f);
  out += static_cast<char>((stream >> 16) & 0xff);
  out += static_cast<char>((stream >> 8) & 0xff);
  out += static_cast<char>(stream & 0xff);
  return out + payload;
}

// Because no field is indexed, the block does not depend on earlier blocks and leaves the peer's
// dynamic table unchanged. The pair ":path", "/" takes 9 bytes: 00, 05, the five name bytes, 01,
// "/".
std::string LiteralHeaders(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += '\0';  // literal without indexing, new name
    PutString(out, name);
    PutString(out, value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> RequestHeaders(
    const std::string& path, std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", path},
      {":authority", "localhost"},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
  };
  // Extras go last because HTTP/2 wants the pseudo-header fields ahead of the regular ones.
  for (auto& f : extra) fields.push_back(std::move(f));
  return fields;
}

// The length is whatever the caller announces, independent of the data that follows:
// GrpcPrefix(false, 100) in front of a shorter body makes a message that never completes.
std::string GrpcPrefix(bool compressed, std::uint32_t length) {
  std::string out;
  out += static_cast<char>(compressed ? 1 : 0);
  out += static_cast<char>((length >> 24) & 0xff);
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
  return out;
}

// `compressed` sets only the flag byte; the body is sent as given.
std::string GrpcMessage(const std::string& body, bool compressed) {
  return GrpcPrefix(compressed, static_cast<std::uint32_t>(body.size())) + body;
}

// The last match wins. Fields are kept in order of arrival, so a trailer overrides a header of the
// same name.
std::optional<std::string> StreamOutcome::Field(const std::string& name) const {
  std::optional<std::string> value;
  for (const auto& [n, v] : fields) {
    if (n == name) value = v;
  }
  return value;
}

// A missing, empty or non-numeric value gives -1, which keeps it distinct from status 0 (OK).
int StreamOutcome::GrpcStatus() const {
  std::optional<std::string> v = Field("grpc-status");
  if (!v || v->empty()) return -1;
  int n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string StreamOutcome::GrpcMessageText() const {
  std::string in = Field("grpc-message").value_or("");
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // An escape needs two characters after the percent sign, so "%20" becomes a space while a
    // percent sign nearer the end is copied as it is.
    if (in[i] == '%' && i + 2 < in.size()) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::string StreamOutcome::Describe() const {
  std::string out;
  for (const auto& [n, v] : fields) out += n + ": " + v + "; ";
  if (stream_ended) out += "stream ended; ";
  if (reset) out += "RST_STREAM " + std::to_string(*reset) + "; ";
  if (goaway) out += "GOAWAY " + std::to_string(*goaway) + " \"" + goaway_debug + "\"; ";
  if (server_settings) out += "server SETTINGS; ";
  if (closed) out += "connection closed; ";
  if (timed_out) out += "timed out; ";
  out += std::to_string(raw.size()) + " bytes received";
  return out;
}

// Does not wait for the server's SETTINGS; a later Await reads and acknowledges them.
bool H2Client::Start() { return conn_.Write(std::string(kPreface) + Frame(kSettings, 0, 0, "")); }

void H2Client::Insert(std::pair<std::string, std::string> field) {
  // HPACK counts 32 bytes of overhead per entry. The size is taken before the move empties the
  // strings, and Evict must subtract the same sum.
  dynamic_size_ += field.first.size() + field.second.size() + 32;
  // Newest first, as HPACK numbers them. An entry larger than the limit is evicted again along
  // with all the others, which leaves the table empty.
  dynamic_.insert(dynamic_.begin(), std::move(field));
  Evict();
}

void H2Client::Evict() {
  while (dynamic_size_ > dynamic_limit_ && !dynamic_.empty()) {
    dynamic_size_ -= dynamic_.back().first.size() + dynamic_.back().second.size() + 32;
    dynamic_.pop_back();
  }
}

// Decodes one complete block, updating the dynamic table as it goes. On false, the fields decoded
// before the bad spot stay in `out`.
bool H2Client::DecodeHeaderBlock(const std::string& block,
                                 std::vector<std::pair<std::string, std::string>>* out) {
  // Copies the field at an HPACK index: 1 to 61 from the static table, 62 onwards from the dynamic
  // one. Index 0 and indexes past the end are errors.
  const auto entry = [&](size_t index, std::pair<std::string, std::string>* field) {
    if (index == 0) return false;
    if (index <= kStaticCount) {
      *field = {kStaticTable[index - 1].first, kStaticTable[index - 1].second};
      return true;
    }
    if (index - kStaticCount > dynamic_.size()) return false;
    *field = dynamic_[index - kStaticCount - 1];
    return true;
  };
  size_t pos = 0;
  while (pos < block.size()) {
    const unsigned char b = static_cast<unsigned char>(block[pos]);
    std::pair<std::string, std::string> field;
    size_t index = 0;
    if (b & 0x80) {  // indexed field
      // For example, 0x88 has index 8, which is ":status: 200".
      if (!GetInt(block, pos, 7, &index) || !entry(index, &field)) return false;
      out->push_back(std::move(field));
    } else if ((b & 0xe0) == 0x20) {  // dynamic table size update
      // The new limit applies at once; 0 empties the table.
      if (!GetInt(block, pos, 5, &dynamic_limit_)) return false;
      Evict();
    } else {
      const bool indexing = (b & 0xc0) == 0x40;
      // The literals with indexing use a 6-bit index, the two kinds without it a 4-bit one. Index
      // 0 means that the name follows as a string.
      if (!GetInt(block, pos, indexing ? 6 : 4, &index)) return false;
      if (index == 0) {
        if (!GetString(block, pos, &field.first)) return false;
      } else {
        std::pair<std::string, std::string> named;
        if (!entry(index, &named)) return false;
        field.first = named.first;
      }
      if (!GetString(block, pos, &field.second)) return false;
      if (indexing) Insert(field);
      out->push_back(std::move(field));
    }
  }
  return true;
}

// Each call starts a fresh result, so `raw` holds only bytes read during this call, not those left
// in the buffer by the one before.
StreamOutcome H2Client::Await(std::uint32_t stream, std::chrono::milliseconds timeout) {
  StreamOutcome result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Take every complete frame in the buffer.
    while (buffer_.size() >= 9) {
      const size_t length = (size_t(static_cast<unsigned char>(buffer_[0])) << 16) |
                            (size_t(static_cast<unsigned char>(buffer_[1])) << 8) |
                            size_t(static_cast<unsigned char>(buffer_[2]));
      // An incomplete frame stays in the buffer until more bytes arrive.
      if (buffer_.size() < 9 + length) break;
      const std::uint8_t type = static_cast<std::uint8_t>(buffer_[3]);
      const std::uint8_t flags = static_cast<std::uint8_t>(buffer_[4]);
      const std::uint32_t id = Get32(buffer_, 5) & 0x7fffffff;
      std::string payload = buffer_.substr(9, length);
      // The frame is removed before it is handled, so after an early return the next Await starts
      // at the following frame.
      buffer_.erase(0, 9 + length);
      switch (type) {
        case kSettings:
          if ((flags & kAck) == 0) {
            result.server_settings = true;
            conn_.Write(Frame(kSettings, kAck, 0, ""));
          }
          break;
        case kPing:
          // The reply must carry the same payload, by which the peer matches it to its PING.
          if ((flags & kAck) == 0) conn_.Write(Frame(kPing, kAck, 0, payload));
          break;
        case kGoAway:
          // The payload is the last stream id, the error code, then debug text. It ends the wait
          // whatever `stream` is; calling Await again collects further GOAWAYs.
          if (payload.size() >= 8) {
            result.goaway = Get32(payload, 4);
            result.goaway_debug = payload.substr(8);
          }
          return result;
        case kRstStream:
          if (id == stream && payload.size() >= 4) {
            result.reset = Get32(payload, 0);
            return result;
          }
          break;
        case kData:
          if (id == stream) {
            result.data += payload;
            if (flags & kEndStream) {
              result.stream_ended = true;
              return result;
            }
          }
          break;
        case kHeaders:
        case kContinuation: {
          if (type == kHeaders) {
            header_block_.clear();
            header_stream_ = id;
            // END_STREAM comes on the HEADERS frame, not on CONTINUATION, so its flags are kept
            // until the block is complete.
            header_flags_ = flags;
            size_t skip = 0, pad = 0;
            if (flags & 0x8) {  // padded
              pad = payload.empty() ? 0 : static_cast<unsigned char>(payload[0]);
              skip = 1;
            }
            if (flags & 0x20) skip += 5;  // priority
            // Guards the unsigned subtraction below. With 20 bytes, padding of 4 and priority,
            // `skip` is 6 and 10 bytes of header block remain.
            if (skip + pad > payload.size()) return result;
            payload = payload.substr(skip, payload.size() - skip - pad);
          }
          header_block_ += payload;
          if (flags & kEndHeaders) {
            std::vector<std::pair<std::string, std::string>> fields;
            // Blocks of other streams are decoded too, because the dynamic table belongs to the
            // connection and skipping one would shift later indexes. A failed block leaves a
            // visible "<hpack>" field.
            if (!DecodeHeaderBlock(header_block_, &fields)) fields.push_back({"<hpack>", "?"});
            if (header_stream_ == stream) {
              for (auto& f : fields) result.fields.push_back(std::move(f));
              if (header_flags_ & kEndStream) {
                result.stream_ended = true;
                return result;
              }
            }
          }
          break;
        }
        default:
          break;
      }
    }
    // Tested before the deadline, so a connection that has ended is reported as closed and not as
    // timed out.
    if (result.closed) return result;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      return result;
    }
    std::string more;
    // The cast truncates, so the added millisecond keeps a remainder under 1 ms from becoming a
    // zero timeout and a busy loop.
    bool open = conn_.Read(&more, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - now + std::chrono::milliseconds(1)));
    result.raw += more;
    buffer_ += more;
    if (!open) result.closed = true;
  }
}

}  // namespace qova::hostile
