// Hostile input on the plug-in's socket: the real `user` executable, started through qova/host,
// against clients that send bytes that are not HTTP/2, HTTP/2 streams whose gRPC framing lies,
// request bodies that do not decode, and, under mutual TLS, clients that must not get in.
// Every case checks the refusal the host sees, that the process is still alive, and that the
// next call through ClientGRPC succeeds, on the host's own connection and on a new one.
#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qova/host/launcher.h"
#include "qova/modelcall/grpc.h"
#include "qova/pluginserve/internal/tls.h"
#include "qova/testing/files.h"
#include "qova/testing/model_server.h"
#include "qova/testing/plugin_fixture.h"
#include "qova/testing/run_process.h"
#include "qova/testing/spawn.h"
#include "qova/testing/stderr_lines.h"
#include "qova/testing/temp_dir.h"
#include "qova/testing/tls_probe.h"
#include "tests/hostile/h2_client.h"

extern char** environ;

namespace qova {
namespace {

using namespace std::chrono_literals;
using hostile::Frame;
using hostile::GrpcMessage;
using hostile::GrpcPrefix;
using hostile::H2Client;
using hostile::LiteralHeaders;
using hostile::RawConnection;
using hostile::RequestHeaders;
using hostile::StreamOutcome;

constexpr char kExec[] = "/proto.Model/Exec";

using testing::TempDir;

using testing::StderrLines;

// A protobuf length-delimited field (tag byte, varint length, bytes).
std::string Field(char tag, const std::string& bytes) {
  std::string out(1, tag);
  for (size_t n = bytes.size();; n >>= 7) {
    if (n < 0x80) {
      out += static_cast<char>(n);
      break;
    }
    out += static_cast<char>((n & 0x7f) | 0x80);
  }
  return out + bytes;
}
std::string Request(const std::string& name, const std::string& payload) {
  return Field('\x0a', name) + Field('\x12', payload);
}

// One unary call of "/proto.Model/Exec" with a raw request body, through the gRPC library.
struct RawReply {
  grpc::Status status;
  std::string body;
};
RawReply RawExec(const std::shared_ptr<grpc::Channel>& channel, const std::string& body) {
  RawReply reply;
  reply.status = testing::RawExec(channel, body, &reply.body, 30s);
  return reply;
}

class HostileTest : public ::testing::Test {
 protected:
  host::LaunchOptions Options() {
    return testing::PluginOptions(QOVA_USER_EXE, tmp_.path(), stderr_);
  }
  std::unique_ptr<host::PluginProcess> Start(bool mtls = false) {
    host::LaunchOptions o = Options();
    o.auto_mtls = mtls;
    return testing::StartPlugin(std::move(o));
  }

  // The plug-in is alive and answers a valid call through ClientGRPC, on the host's connection
  // and on a new connection (so the listener still accepts).
  static void ExpectServes(host::PluginProcess& p, const std::string& name) {
    SCOPED_TRACE("next valid call after: " + name);
    ASSERT_FALSE(p.exit_info().has_value()) << p.exit_info()->Describe();
    const std::string want = "{\"args\":[\"after\"],\"name\":\"" + name + "\"}";
    auto model = p.Dispense();
    ASSERT_TRUE(model.ok()) << model.error().message();
    for (auto client : {model.value(), modelcall::PluginMap()
                                           .at("model")
                                           ->AsGRPC()
                                           ->NewClient(nullptr, p.NewChannel())
                                           .value()}) {
      auto args =
          any::MakeList(std::initializer_list<any::Variant>{any::Variant(std::string("after"))});
      auto r = client->Exec(name, args);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r.value()->Bytes, want);
      EXPECT_EQ(r.value()->Type, "map");
    }
  }

  void Finish(std::unique_ptr<host::PluginProcess> p) {
    auto exit = p->Shutdown();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    EXPECT_FALSE(exit->signaled) << exit->Describe();
    EXPECT_EQ(exit->code, 0);
    EXPECT_TRUE(tmp_.Entries().empty());
  }

  TempDir tmp_{"qova-hostile"};
  StderrLines stderr_;
};

std::string Pseudorandom(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// Bytes that are not an HTTP/2 client connection: the server ends the connection without
// serving anything on it.
TEST_F(HostileTest, BytesThatAreNotHTTP2EndTheConnection) {
  auto p = Start();
  ASSERT_NE(p, nullptr);
  const std::string preface = hostile::kPreface;
  const std::string settings = Frame(hostile::kSettings, 0, 0, "");
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"random bytes", Pseudorandom(4096, 7)},
      {"an HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"an HTTP/1.1 gRPC-looking request",
       "POST /proto.Model/Exec HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/grpc\r\n"
       "Content-Length: 5\r\n\r\n\0\0\0\0\0"},
      {"a truncated preface", preface.substr(0, 10)},
      {"a preface with a wrong last byte", preface.substr(0, preface.size() - 1) + "X"},
      {"a truncated frame header", preface + settings + std::string("\x00\x00\x05\x01", 4)},
      {"a frame shorter than its length",
       preface + settings + std::string("\x00\x00\x64\x01\x04\x00\x00\x00\x01", 9) + "0123456789"},
      {"a frame over the largest frame size",
       preface + settings + std::string("\xff\xff\xff\x00\x00\x00\x00\x00\x01", 9)},
      {"a SETTINGS frame of the wrong length", preface + Frame(hostile::kSettings, 0, 0, "abc")},
      {"DATA on stream 0", preface + settings + Frame(hostile::kData, 0, 0, "x")},
      {"a header block that is not HPACK",
       preface + settings + Frame(hostile::kHeaders, hostile::kEndHeaders, 1, "\xff\xff\xff\xff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(p->handshake().address);
    ASSERT_TRUE(conn.connected());
    conn.Write(c.bytes);
    conn.CloseWrite();  // what was sent is all there is: the server sees the end at once
    H2Client reader(conn);
    StreamOutcome got = reader.Await(0, 20s);
    EXPECT_TRUE(got.closed) << got.Describe();
    EXPECT_EQ(got.raw.find("HTTP/1."), std::string::npos) << got.Describe();
    ExpectServes(*p, "bytes");
  }
  Finish(std::move(p));
}

// A connection that stops half-way through the preface holds nothing up.
TEST_F(HostileTest, StalledPrefaceDoesNotHoldUpOthers) {
  auto p = Start();
  ASSERT_NE(p, nullptr);
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(p->handshake().address));
    ASSERT_TRUE(stalled.back()->connected());
    stalled.back()->Write(std::string(hostile::kPreface).substr(0, 6 + i));
  }
  ExpectServes(*p, "stalled");
  stalled.clear();
  ExpectServes(*p, "stalled and gone");
  Finish(std::move(p));
}

// Valid HTTP/2, lying gRPC framing: what the server answers on the stream (a gRPC status in the
// trailers, or a reset), and the server goes on.
TEST_F(HostileTest, LyingGrpcFramingIsRefused) {
  auto p = Start();
  ASSERT_NE(p, nullptr);
  const std::string valid = Request("x", "[]");
  constexpr int kReset = -2;  // the stream is reset instead of answered
  const std::string no_message = "grpc: error unmarshalling request: no request message";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::string data;
    bool end_stream;  // false: the stream stays open until the server has had a chance to answer
    int code;
    std::string message;
  };
  const Case cases[] = {
      // The stream ends before the message the prefix announced is complete.
      {"a prefix longer than the data", {}, GrpcPrefix(false, 100) + valid, true, 13, no_message},
      {"a prefix cut short", {}, GrpcPrefix(false, 3).substr(0, 2), true, 13, no_message},
      {"no message at all", {}, "", true, 13, no_message},
      {"a message announcing 2 GiB",
       {},
       GrpcPrefix(false, 0x80000000u) + valid,
       true,
       13,
       no_message},
      {"a message announcing 4 GiB - 1",
       {},
       GrpcPrefix(false, 0xffffffffu) + valid,
       true,
       13,
       no_message},
      // The message is what the prefix announced ("\x0a\x01x": name "x", no payload); the rest
      // of the data is read as a second message, which a unary call ignores.
      {"a prefix shorter than the data",
       {},
       GrpcPrefix(false, 3) + valid,
       true,
       2,
       "unexpected end of JSON input"},
      {"two messages on a unary call", {}, GrpcMessage(valid) + GrpcMessage(valid), true, 0, ""},
      // Compression: the server takes no encoding but identity.
      {"gzip",
       {{"grpc-encoding", "gzip"}},
       GrpcMessage(valid, true),
       true,
       12,
       "Compression algorithm 'gzip' is disabled."},
      {"deflate",
       {{"grpc-encoding", "deflate"}},
       GrpcMessage(valid, true),
       true,
       12,
       "Compression algorithm 'deflate' is disabled."},
      // gRPC C++ passes a flagged message with no (or an unknown) encoding through as it is.
      {"the compressed flag without an encoding", {}, GrpcMessage(valid, true), true, 0, ""},
      {"an encoding gRPC does not know",
       {{"grpc-encoding", "snappy"}},
       GrpcMessage(valid, true),
       true,
       0,
       ""},
      // A message announced larger than the limit, stream left open: gRPC waits for the rest
      // (the limit is checked on the whole message); the stream's end then refuses it.
      {"2 GiB announced, stream open",
       {},
       GrpcPrefix(false, 0x80000000u) + valid,
       false,
       13,
       no_message},
      {"4194305 bytes announced, stream open",
       {},
       GrpcPrefix(false, 4194305u) + valid,
       false,
       13,
       no_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(p->handshake().address);
    ASSERT_TRUE(conn.connected());
    H2Client h2(conn);
    ASSERT_TRUE(h2.Start());
    h2.Send(Frame(hostile::kHeaders, hostile::kEndHeaders, 1,
                  LiteralHeaders(RequestHeaders(kExec, c.extra_headers))) +
            Frame(hostile::kData, c.end_stream ? hostile::kEndStream : 0, 1, c.data));
    if (!c.end_stream) {
      StreamOutcome early = h2.Await(1, 1s);
      EXPECT_TRUE(early.timed_out) << early.Describe();
      h2.Send(Frame(hostile::kData, hostile::kEndStream, 1, ""));
    }
    StreamOutcome got = h2.Await(1, 20s);
    ASSERT_TRUE(got.stream_ended || got.reset) << got.Describe();
    EXPECT_EQ(got.reset ? kReset : got.GrpcStatus(), c.code) << got.Describe();
    EXPECT_EQ(got.GrpcMessageText(), c.message) << got.Describe();
    ExpectServes(*p, "framing");
  }
  Finish(std::move(p));
}

// Bodies that arrive intact but do not decode, or are too large, sent through the gRPC library.
TEST_F(HostileTest, BodiesThatDoNotDecodeAreRefused) {
  auto p = Start();
  ASSERT_NE(p, nullptr);
  // Replies may be as large as 2147483647 bytes: the host raises its receive limit.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel("unix:" + p->handshake().address,
                                           grpc::InsecureChannelCredentials(), args);
  std::string nested = std::string(10001, '[') + std::string(10001, ']');
  // A request of exactly the largest size: name "x" (3 bytes), payload ["aaa..."] (1 tag byte,
  // 4 length bytes, 4 bytes of JSON around the fill).
  const size_t largest = 4194304;
  std::string fill(largest - 12, 'a');
  std::string at_limit = Request("x", "[\"" + fill + "\"]");
  std::string over_limit = Request("x", "[\"" + fill + "a\"]");
  struct Case {
    std::string name;
    std::string body;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"not protobuf", "\xff\xff\xff\xff", grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"},
      {"a truncated field",
       "\x0a\x10"
       "abc",
       grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"},
      {"a name that is not UTF-8", Request("\xff\xfe", "[]"), grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: string field contains invalid UTF-8"},
      {"a surrogate in the name", Request("\xed\xa0\x80", "[]"), grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: string field contains invalid UTF-8"},
      {"10001 nested arrays", Request("deep", nested), grpc::StatusCode::UNKNOWN,
       "invalid character '[' exceeded max depth"},
      {"a payload that is not JSON", Request("x", "\x01\x02"), grpc::StatusCode::UNKNOWN, ""},
      {"4194305 bytes", over_limit, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Received message larger than max (4194305 vs. 4194304)"},
  };
  ASSERT_EQ(at_limit.size(), largest);
  ASSERT_EQ(over_limit.size(), largest + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply got = RawExec(channel, c.body);
    EXPECT_EQ(got.status.error_code(), c.code) << got.status.error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.status.error_message(), c.message);
    }
    ExpectServes(*p, "body");
  }
  // The largest accepted request, answered in full.
  RawReply largest_reply = RawExec(channel, at_limit);
  EXPECT_TRUE(largest_reply.status.ok()) << largest_reply.status.error_message();
  EXPECT_NE(largest_reply.body.find(fill), std::string::npos);
  Finish(std::move(p));
}

// --- Mutual TLS ---

using testing::ProbeTLS;
using testing::TLSOutcome;
using testing::UseIdentity;

// The bytes of a ClientHello, made by OpenSSL on memory buffers.
std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  static const unsigned char kALPN[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof(kALPN));
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_connect(ssl);  // wants to read the ServerHello; the ClientHello is in `out`
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return hello;
}

TEST_F(HostileTest, MutualTLSRefusesClientsItMustNotLetIn) {
  auto p = Start(/*mtls=*/true);
  ASSERT_NE(p, nullptr);
  ExpectServes(*p, "tls");
  const std::string& path = p->handshake().address;

  {
    SCOPED_TRACE("plaintext HTTP/2");
    RawConnection conn(path);
    ASSERT_TRUE(conn.connected());
    conn.Write(
        std::string(hostile::kPreface) + Frame(hostile::kSettings, 0, 0, "") +
        Frame(hostile::kHeaders, hostile::kEndHeaders, 1, LiteralHeaders(RequestHeaders(kExec))));
    std::string got;
    EXPECT_TRUE(conn.ReadUntilClosed(&got, 20s));
    // Nothing but (at most) a TLS alert record: no HTTP/2 SETTINGS frame from the server.
    EXPECT_TRUE(got.empty() || got[0] == '\x15') << got.size();
    ExpectServes(*p, "plaintext");
  }

  auto stranger = certs::GenerateCertificate();
  ASSERT_TRUE(stranger.ok());
  struct Case {
    std::string name;
    std::function<void(SSL_CTX*)> configure;
    std::string error;  // in OpenSSL's client-side error text
  };
  // gRPC's TLS server closes the connection when the handshake fails, so every refused client
  // sees the connection end, during the handshake (TLS 1.2 and older) or right after its own
  // side of it (TLS 1.3, where the server checks the client's certificate last). How OpenSSL
  // reports that end on the client (an unexpected end of file, or nothing) depends on timing,
  // so what is checked is that no HTTP/2 byte arrives and the connection ends.
  const std::string eof = "unexpected eof while reading";
  const Case cases[] = {
      {"TLS 1.3 without a certificate", [](SSL_CTX*) {}, eof},
      {"TLS 1.2 without a certificate",
       [](SSL_CTX* ctx) { SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION); }, eof},
      {"a certificate the host did not trust",
       [&](SSL_CTX* ctx) { ASSERT_TRUE(UseIdentity(ctx, stranger.value())); }, eof},
      {"TLS 1.1 at most",
       [](SSL_CTX* ctx) {
         // OpenSSL 3 offers TLS 1.1 only at security level 0; the ClientHello then goes out and
         // the refusal is the server's.
         SSL_CTX_set_security_level(ctx, 0);
         SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
         SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
         SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
       },
       eof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSOutcome got = ProbeTLS(path, c.configure);
    EXPECT_FALSE(got.http2_data) << got.Describe();
    EXPECT_TRUE(got.ended) << got.Describe();
    if (!got.handshake_done) {
      EXPECT_NE(got.error.find(c.error), std::string::npos) << got.Describe();
    }
    ExpectServes(*p, "tls refused");
  }

  {
    SCOPED_TRACE("garbage after the ClientHello");
    RawConnection conn(path);
    ASSERT_TRUE(conn.connected());
    conn.Write(ClientHello() + Pseudorandom(1024, 3));
    std::string got;
    EXPECT_TRUE(conn.ReadUntilClosed(&got, 20s));
    EXPECT_TRUE(got.empty() || got[0] != '\0') << got.size();
    ExpectServes(*p, "garbage");
  }

  // The plug-in's private key is in no record it wrote, not in its environment and not on disk
  // (its temporary directory holds the socket alone).
  const std::string environment =
      testing::ReadFile("/proc/" + std::to_string(p->pid()) + "/environ");
  EXPECT_NE(environment.find("PLUGIN_CLIENT_CERT=-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(environment.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(tmp_.Entries().size(), 1u);
  Finish(std::move(p));
  EXPECT_EQ(stderr_.Count("PRIVATE KEY"), 0);
  EXPECT_EQ(stderr_.Count("BEGIN"), 0);
}

// The user executable started by hand, without the host library, with exactly the environment
// given (plus the cookie and TMPDIR); its standard error goes to a file. Killed at the end.
class HandStartedPlugin {
 public:
  HandStartedPlugin(const std::string& tmpdir, std::vector<std::string> env) {
    char pattern[] = "/tmp/qova-hostile-stderr-XXXXXX";
    int err_fd = ::mkstemp(pattern);
    stderr_path_ = pattern;
    int out[2];
    if (err_fd < 0 || ::pipe(out) != 0) return;
    pid_ = testing::Spawn({QOVA_USER_EXE}, testing::HandStartedPluginEnvironment(tmpdir, env),
                          {{1, out[1]}, {2, err_fd}});
    ::close(out[1]);
    ::close(err_fd);
    // The handshake line: "1|1|unix|<path>|grpc|<certificate>".
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) {
      at = line.find('|', at);
      if (at != std::string::npos) ++at;
    }
    if (at != std::string::npos) address_ = line.substr(at, line.find('|', at) - at);
  }
  ~HandStartedPlugin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!address_.empty()) ::unlink(address_.c_str());
    ::unlink(stderr_path_.c_str());
  }
  const std::string& address() const { return address_; }
  bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Stderr() const { return testing::ReadFile(stderr_path_); }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string stderr_path_;
};

// The probe itself gets in with a certificate from the host's list, so the refusals above are
// the certificate's doing. The list also carries text that is not PEM and a hundred other
// certificates, as a hostile or careless host might send.
TEST_F(HostileTest, RawTLSClientWithATrustedCertificateGetsIn) {
  auto identity = certs::GenerateCertificate();
  auto other = certs::GenerateCertificate();
  auto stranger = certs::GenerateCertificate();
  ASSERT_TRUE(identity.ok() && other.ok() && stranger.ok());
  std::string list = "garbage\n-----BEGIN CERTIFICATE-----\nnot base64\n";
  for (int i = 0; i < 100; ++i) list += other->certificate_pem;
  list += identity->certificate_pem;
  ASSERT_LT(list.size(), 128u * 1024u);  // one environment string's limit on Linux
  HandStartedPlugin plugin(tmp_.path(), {"PLUGIN_CLIENT_CERT=" + list});
  ASSERT_FALSE(plugin.address().empty()) << plugin.Stderr();

  TLSOutcome trusted = ProbeTLS(
      plugin.address(), [&](SSL_CTX* ctx) { ASSERT_TRUE(UseIdentity(ctx, identity.value())); });
  EXPECT_TRUE(trusted.handshake_done && trusted.http2_data) << trusted.Describe();
  TLSOutcome untrusted = ProbeTLS(
      plugin.address(), [&](SSL_CTX* ctx) { ASSERT_TRUE(UseIdentity(ctx, stranger.value())); });
  EXPECT_FALSE(untrusted.http2_data) << untrusted.Describe();
  EXPECT_TRUE(plugin.Alive());
  EXPECT_EQ(plugin.Stderr().find("client cert provided but failed to parse"), std::string::npos);
}

// Shutdown ends the caller's connection at once at the HTTP/2 level, with an open stream on it:
// the server says GOAWAY (NO_ERROR, or INTERNAL_ERROR when its cancel overtakes the client's PING
// reply; a host cannot tell those apart in any useful way), the connection closes, and the
// plug-in exits with status 0. Repeated, because the final GOAWAY races the client's PING reply.
TEST_F(HostileTest, ShutdownEndsTheConnectionAtOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto p = Start();
    ASSERT_NE(p, nullptr);
    RawConnection conn(p->handshake().address);
    ASSERT_TRUE(conn.connected());
    H2Client client(conn);
    ASSERT_TRUE(client.Start());
    // An open stdio stream (stream 1), then Shutdown (stream 3).
    ASSERT_TRUE(client.Send(Frame(hostile::kHeaders, hostile::kEndHeaders, 1,
                                  LiteralHeaders(RequestHeaders("/plugin.GRPCStdio/StreamStdio"))) +
                            Frame(hostile::kData, hostile::kEndStream, 1, GrpcMessage(""))));
    ASSERT_TRUE(
        client.Send(Frame(hostile::kHeaders, hostile::kEndHeaders, 3,
                          LiteralHeaders(RequestHeaders("/plugin.GRPCController/Shutdown"))) +
                    Frame(hostile::kData, hostile::kEndStream, 3, GrpcMessage(""))));
    std::vector<std::uint32_t> goaways;
    bool closed = false;
    for (int frames = 0; frames < 10; ++frames) {
      StreamOutcome got = client.Await(0, 20s);
      if (got.goaway) goaways.push_back(*got.goaway);
      if (got.closed || got.timed_out) {
        closed = got.closed;
        break;
      }
    }
    EXPECT_TRUE(closed) << "the connection stayed open";
    ASSERT_FALSE(goaways.empty()) << "no GOAWAY before the connection ended";
    for (std::uint32_t code : goaways) {
      EXPECT_TRUE(code == 0u || code == 2u) << "GOAWAY error code " << code;
    }
    auto exit = p->WaitExit(30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
  }
}

// Each refused TLS connection leaves a warn record with OpenSSL's reason on the plug-in's standard
// error, so an operator can tell the causes apart. The host's certificate here is on P-521 (as
// GenerateServerCertificate makes them), which TLS 1.3 accepts and TLS 1.2 cannot use.
TEST_F(HostileTest, RefusedTLSConnectionsAreLoggedWithTheirReason) {
  auto identity = certs::GenerateCertificate();
  auto stranger = certs::GenerateCertificate();
  ASSERT_TRUE(identity.ok() && stranger.ok());
  HandStartedPlugin plugin(tmp_.path(), {"PLUGIN_CLIENT_CERT=" + identity->certificate_pem});
  ASSERT_FALSE(plugin.address().empty()) << plugin.Stderr();
  struct Case {
    std::string name;
    std::function<void(SSL_CTX*)> configure;
    std::string reason;  // empty: let in
  };
  const Case cases[] = {
      {"trusted certificate, TLS 1.3",
       [&](SSL_CTX* ctx) { ASSERT_TRUE(UseIdentity(ctx, identity.value())); }, ""},
      {"untrusted certificate",
       [&](SSL_CTX* ctx) { ASSERT_TRUE(UseIdentity(ctx, stranger.value())); },
       "certificate verify failed"},
      {"no certificate", [](SSL_CTX*) {}, "peer did not return a certificate"},
      {"trusted P-521 certificate, TLS 1.2",
       [&](SSL_CTX* ctx) {
         ASSERT_TRUE(UseIdentity(ctx, identity.value()));
         SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
       },
       "wrong curve"},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSOutcome got = ProbeTLS(plugin.address(), c.configure);
    EXPECT_EQ(got.http2_data, c.reason.empty()) << got.Describe();
    if (c.reason.empty()) continue;
    ++refused;
    const std::string want = R"("error":")" + c.reason + R"(")";
    std::string err;
    for (int i = 0; i < 1000; ++i) {  // the record follows the refusal closely
      err = plugin.Stderr();
      if (err.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(err.find(want), std::string::npos) << err;
  }
  const std::string err = plugin.Stderr();
  int records = 0;
  for (size_t at = 0;
       (at = err.find(R"("@message":"tls handshake refused")", at)) != std::string::npos; ++at) {
    ++records;
  }
  EXPECT_EQ(records, refused) << err;
  EXPECT_NE(err.find(R"("hint":"under TLS 1.2)"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("@level":"warn")"), std::string::npos) << err;
  EXPECT_TRUE(plugin.Alive());
}

// 100 KB of text that holds no certificate, with begin lines that never end: the plug-in starts
// at once, reports the text, prints its handshake line, lets nobody in, and keeps running.
TEST_F(HostileTest, ClientCertificateTextWithoutACertificate) {
  auto stranger = certs::GenerateCertificate();
  ASSERT_TRUE(stranger.ok());
  std::string text;
  while (text.size() < 100 * 1000) {
    text += "-----BEGIN CERTIFICATE-----\n";
    for (char c : Pseudorandom(64, static_cast<unsigned>(text.size()))) {
      text += c == '\0' ? ' ' : c;
    }
    text += "\n";
  }
  HandStartedPlugin plugin(tmp_.path(), {"PLUGIN_CLIENT_CERT=" + text});
  ASSERT_FALSE(plugin.address().empty()) << plugin.Stderr().substr(0, 2000);
  TLSOutcome got = ProbeTLS(plugin.address(),
                            [&](SSL_CTX* ctx) { ASSERT_TRUE(UseIdentity(ctx, stranger.value())); });
  EXPECT_FALSE(got.http2_data) << got.Describe();
  EXPECT_TRUE(plugin.Alive());
  const std::string err = plugin.Stderr();
  EXPECT_NE(err.find("client cert provided but failed to parse"), std::string::npos);
  EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos);
}

// The cookie must match in length and in every byte; a value of the right length that differs
// anywhere is refused like any other.
TEST(HostileCookieTest, RightLengthWrongBytesIsRefused) {
  const std::string good = modelcall::Handshake.MagicCookieValue;
  std::string first = good, last = good, high = good;
  first[0] ^= 1;
  last.back() ^= 1;
  high[good.size() / 2] = '\xff';
  for (const std::string& value : {first, last, high}) {
    SCOPED_TRACE(value);
    testing::ProcessResult r =
        testing::RunProcess(QOVA_USER_EXE, {modelcall::Handshake.MagicCookieKey + "=" + value});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_NE(r.stderr_text.find("This binary is a plugin."), std::string::npos);
  }
}

// Only the owner can connect: the socket file has no group or other permission bits, whatever
// the umask the host started the plug-in with. (Connecting to a Unix socket needs write
// permission on its file.)
TEST_F(HostileTest, SocketIsOwnerOnlyUnderAnyUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{002}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const mode_t previous = ::umask(mask);
    auto p = Start();
    ::umask(previous);
    ASSERT_NE(p, nullptr);
    struct stat st;
    ASSERT_EQ(::lstat(p->handshake().address.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);
    EXPECT_EQ(st.st_uid, ::getuid());
    ExpectServes(*p, "umask");
    Finish(std::move(p));
  }
}

}  // namespace
}  // namespace qova
