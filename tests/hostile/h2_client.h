// A hand-made client for hostile-input tests: a plain Unix-socket connection, HTTP/2 frames built
// byte by byte, and a reader that answers the server's SETTINGS and PING and collects what the
// server says about one stream (its header fields, a reset, a GOAWAY, or the connection's end).
#ifndef QOVA_TESTS_HOSTILE_H2_CLIENT_H_
#define QOVA_TESTS_HOSTILE_H2_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qova::hostile {

// A connected Unix stream socket. Closed by the destructor.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes all of `bytes`; false when the peer has gone.
  bool Write(const std::string& bytes);
  // Closes the writing side (the peer reads end of file).
  void CloseWrite();
  // Waits up to `timeout` for bytes; appends them to `out`. Gives false at end of file or on a
  // reset (the connection is over), true when bytes arrived or the time ran out.
  bool Read(std::string* out, std::chrono::milliseconds timeout);
  // Reads until the peer ends the connection or `timeout` passes; true when it ended.
  bool ReadUntilClosed(std::string* out, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// HTTP/2 frame types and flags used here.
enum FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kAck = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;

extern const char kPreface[];  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

// One frame: 9-byte header and payload.
std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload);
// A header block of literal fields without indexing (no Huffman coding).
std::string LiteralHeaders(const std::vector<std::pair<std::string, std::string>>& fields);
// The header fields of a unary gRPC request for `path`, followed by `extra`.
std::vector<std::pair<std::string, std::string>> RequestHeaders(
    const std::string& path, std::vector<std::pair<std::string, std::string>> extra = {});
// A gRPC length-prefixed message: flag byte, 4-byte big-endian length, body.
std::string GrpcMessage(const std::string& body, bool compressed = false);
std::string GrpcPrefix(bool compressed, std::uint32_t length);

// What the server said about one stream, and about the connection.
struct StreamOutcome {
  std::vector<std::pair<std::string, std::string>> fields;  // response headers and trailers
  std::string data;                                         // DATA payload bytes of the stream
  bool stream_ended = false;                                // END_STREAM seen
  std::optional<std::uint32_t> reset;                       // RST_STREAM error code
  std::optional<std::uint32_t> goaway;                      // GOAWAY error code
  std::string goaway_debug;
  bool server_settings = false;  // the server sent its SETTINGS
  bool closed = false;           // the connection ended
  bool timed_out = false;
  std::string raw;  // every byte received

  // The value of a header field, or nullopt.
  std::optional<std::string> Field(const std::string& name) const;
  // "grpc-status" as a number, or -1.
  int GrpcStatus() const;
  // "grpc-message", percent-decoded.
  std::string GrpcMessageText() const;
  std::string Describe() const;
};

// An HTTP/2 client connection on a RawConnection.
class H2Client {
 public:
  explicit H2Client(RawConnection& conn) : conn_(conn) {}
  // Preface and an empty SETTINGS frame.
  bool Start();
  bool Send(const std::string& bytes) { return conn_.Write(bytes); }
  // Reads frames until `stream` ends (END_STREAM or RST_STREAM), a GOAWAY, the connection's end,
  // or `timeout`. Answers SETTINGS and PING on the way. Stream 0 waits for the connection only.
  StreamOutcome Await(std::uint32_t stream, std::chrono::milliseconds timeout);

 private:
  RawConnection& conn_;
  std::string buffer_;
  // HPACK decoding state.
  std::vector<std::pair<std::string, std::string>> dynamic_;
  size_t dynamic_size_ = 0;
  size_t dynamic_limit_ = 4096;
  std::string header_block_;
  std::uint32_t header_stream_ = 0;
  std::uint8_t header_flags_ = 0;

  bool DecodeHeaderBlock(const std::string& block,
                         std::vector<std::pair<std::string, std::string>>* out);
  void Insert(std::pair<std::string, std::string> field);
  void Evict();  // drops the oldest entries until the table fits its limit
};

}  // namespace qova::hostile

#endif  // QOVA_TESTS_HOSTILE_H2_CLIENT_H_
