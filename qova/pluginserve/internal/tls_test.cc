/*
 * Checks automatic mutual TLS from two sides. The first tests call ConfigureAutoMTLS directly and
 * read the returned settings, the certificate field and the log records collected by a recording
 * output. The fixture tests then start a gRPC server on a Unix socket with credentials made from a
 * trust text and see which clients get through, using both gRPC's own client and a raw TLS probe.
 * Serve or StartServer must run before the client helpers, because it sets the socket path they
 * connect to. GrpcConnects also needs the settings that only Serve stores.
 */
#include "qova/pluginserve/internal/tls.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qova/testing/recording_output.h"
#include "qova/testing/temp_dir.h"
#include "qova/testing/tls_probe.h"

namespace qova::pluginserve {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Gives null when the bytes are not a certificate. d2i_X509 moves the pointer it is given past
// what it has read, so it gets a local copy.
X509Ptr ParseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Turns DER back into PEM, the form gRPC takes for root certificates. The bytes behind `data`
// belong to the BIO, so they are copied into the string before BIO_free.
std::string PEMOf(const std::string& der) {
  X509Ptr x = ParseDER(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// A self-signed P-256 client certificate (CA, client authentication).
certs::KeyPair MakeP256Certificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // Extensions, added below, exist only in version 3 certificates.
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("host"), -1, -1, 0);
  // The issuer is the subject itself, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(x, name);
  // Both offsets are seconds from now: validity began a minute ago, so the certificate is already
  // usable, and it ends in an hour.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  // The extension values come from the strings below alone, so there is no configuration database.
  // The certificate stands as both issuer and subject in the context.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_ext_key_usage, "clientAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // Position -1 appends. X509_add_ext stores a copy, so the extension is still this loop's to
    // free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the names, dates, key and extensions, so it has to come after all of them
  // are set.
  X509_sign(x, key, EVP_sha256());
  certs::KeyPair out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  out.certificate_pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written as unencrypted PEM.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(bio, &data);
  out.private_key_pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Uses EXPECT because an ASSERT returns from its function without a value and so works only in
// void functions. The error text is evaluated only when the check fails.
certs::KeyPair MustGenerate() {
  Result<certs::KeyPair> c = certs::GenerateCertificate();
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.value();
}

TEST(ConfigureAutoMTLSTest, RecordsAndCertificateField) {
  {
    // Each block has a recording output of its own, so the text it checks holds the records of one
    // call only.
    auto out = std::make_shared<testing::RecordingOutput>();
    logging::Logger logger(logging::Level::Trace, out);
    Result<AutoMTLS> none = ConfigureAutoMTLS("", logger);
    ASSERT_TRUE(none.ok());
    // Success with null settings is how "no TLS asked for" is told apart from a failure.
    EXPECT_EQ(none->settings, nullptr);
    EXPECT_EQ(none->certificate_field, "");
    EXPECT_EQ(out->Text(), "");
  }
  {
    auto out = std::make_shared<testing::RecordingOutput>();
    logging::Logger logger(logging::Level::Trace, out);
    certs::KeyPair host = MustGenerate();
    Result<AutoMTLS> good = ConfigureAutoMTLS(host.certificate_pem, logger);
    ASSERT_TRUE(good.ok()) << good.error().message();
    ASSERT_NE(good->settings, nullptr);
    EXPECT_NE(out->Text().find(R"("@level":"info","@message":"configuring server automatic mTLS")"),
              std::string::npos)
        << out->Text();
    EXPECT_EQ(out->Text().find("failed"), std::string::npos) << out->Text();
    EXPECT_EQ(out->Text().find("PRIVATE"), std::string::npos) << "the key is never logged";
    // Field 6: the DER in unpadded base64.
    const std::string& field = good->certificate_field;
    // Padding appears only when the length is not a multiple of 3: 400 bytes give 534 characters,
    // or 536 with two '='. A length such as 399 has none either way, so the next check compares
    // the whole encoding.
    EXPECT_EQ(field.find('='), std::string::npos);
    EXPECT_EQ(field, certs::Base64NoPadding(good->settings->certificate_der));
    X509Ptr x = ParseDER(good->settings->certificate_der);
    ASSERT_NE(x, nullptr);
    // Zero-filled, so a certificate without a common name leaves an empty string and fails the
    // comparison.
    char common_name[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, common_name,
                              sizeof(common_name));
    EXPECT_STREQ(common_name, "localhost");
  }
  {
    auto out = std::make_shared<testing::RecordingOutput>();
    logging::Logger logger(logging::Level::Trace, out);
    Result<AutoMTLS> unusable = ConfigureAutoMTLS("no \"pem\" here", logger);
    ASSERT_TRUE(unusable.ok()) << "serving goes on with an empty trust set";
    EXPECT_NE(unusable->settings, nullptr);
    EXPECT_FALSE(unusable->certificate_field.empty());
    const std::string text = out->Text();
    size_t info = text.find("configuring server automatic mTLS");
    size_t error =
        text.find(R"("@level":"error","@message":"client cert provided but failed to parse")");
    EXPECT_NE(info, std::string::npos) << text;
    // This must stop the test when the record is missing: npos is the largest size_t, so the order
    // check below would otherwise pass with no error record at all.
    ASSERT_NE(error, std::string::npos) << text;
    EXPECT_LT(info, error);
    // The rejected text is logged as a JSON string, so its quotes appear escaped.
    EXPECT_NE(text.find(R"("cert":"no \"pem\" here")"), std::string::npos) << text;
  }
}

// The preparation supplied from elsewhere (serving makes it on a thread): it is asked for only
// after the first record, and each failure it carries gives the record and the error that the
// step itself would give, after the records before it.
TEST(ConfigureAutoMTLSTest, SuppliedPreparation) {
  certs::KeyPair host = MustGenerate();
  struct Case {
    const char* name;
    // Replaces the result of one step in an otherwise good preparation, so that the outcome can
    // come from that step alone.
    std::function<void(PreparedMTLS&)> spoil;
    const char* record;  // the last record's message; empty: success
  };
  // Two of the failures share a message, so the case name in the trace is what tells the rows
  // apart.
  const std::vector<Case> cases = {
      {"as prepared", [](PreparedMTLS&) {}, ""},
      {"generation failed", [](PreparedMTLS& p) { p.identity = Error("no entropy"); },
       "failed to generate client certificate"},
      {"key pair unreadable", [](PreparedMTLS& p) { p.loaded = Error("bad key"); },
       "failed to parse client certificate"},
      {"credentials failed", [](PreparedMTLS& p) { p.settings = Error("no credentials"); },
       "failed to generate client certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<testing::RecordingOutput>();
    logging::Logger logger(logging::Level::Trace, out);
    int calls = 0;
    std::string before_prepare;
    Result<AutoMTLS> got = ConfigureAutoMTLS(host.certificate_pem, logger, [&] {
      ++calls;
      // A snapshot taken inside the callback shows that the first record was already written when
      // the preparation was asked for.
      before_prepare = out->Text();
      PreparedMTLS p = PrepareAutoMTLS(host.certificate_pem);
      c.spoil(p);
      return p;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_NE(before_prepare.find("configuring server automatic mTLS"), std::string::npos);
    const std::string text = out->Text();
    if (*c.record == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_NE(got->settings, nullptr);
      EXPECT_EQ(got->certificate_field, certs::Base64NoPadding(got->settings->certificate_der));
      EXPECT_EQ(text.find("failed"), std::string::npos) << text;
    } else {
      EXPECT_FALSE(got.ok());
      size_t info = text.find("configuring server automatic mTLS");
      size_t error = text.find(std::string(R"("@level":"error","@message":")") + c.record);
      ASSERT_NE(error, std::string::npos) << text;
      EXPECT_LT(info, error);
    }
  }
  // No value, no preparation and no record.
  auto out = std::make_shared<testing::RecordingOutput>();
  logging::Logger logger(logging::Level::Trace, out);
  int calls = 0;
  Result<AutoMTLS> none = ConfigureAutoMTLS("", logger, [&] {
    ++calls;
    return PreparedMTLS{};
  });
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out->Text(), "");
}

// A gRPC server on a Unix socket with the settings made from a trust text.
class MTLSServerTest : public ::testing::Test {
 protected:
  // A server that refuses a client closes the connection, and a write to a closed socket would
  // otherwise end the whole test process by SIGPIPE.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    host_ = MustGenerate();
    other_ = MustGenerate();
  }
  void TearDown() override {
    // There is no server when a test stopped before starting one. Shutdown comes first because
    // Wait blocks until the server has been shut down.
    if (server_) {
      server_->Shutdown();
      server_->Wait();
    }
  }

  // `client_cert` must not be empty: an empty text gives null settings, which the last line
  // dereferences. The settings are kept because GrpcConnects takes the server's certificate from
  // them.
  void Serve(const std::string& client_cert) {
    logging::Logger logger(logging::Level::Off);
    Result<AutoMTLS> mtls = ConfigureAutoMTLS(client_cert, logger);
    ASSERT_TRUE(mtls.ok()) << mtls.error().message();
    mtls_ = mtls.value();
    StartServer(mtls_.settings->server_credentials);
  }

  // Separate from Serve so that a test can bring credentials of its own. In that case `mtls_`
  // stays unset and GrpcConnects cannot be used.
  void StartServer(std::shared_ptr<grpc::ServerCredentials> creds) {
    path_ = dir_ + "/sock";
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&generic_);
    int port = 0;
    builder.AddListeningPort("unix:" + path_, creds, &port);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // gRPC fills in the port during BuildAndStart: 1 for a bound Unix socket, 0 when binding
    // failed.
    ASSERT_EQ(port, 1);
  }

  // Connects with gRPC's own client and reports whether the channel became ready.
  bool GrpcConnects(const certs::KeyPair* identity, int wait_seconds = 5) {
    grpc::SslCredentialsOptions options;
    // The server's certificate is self-made, so the client takes that very certificate as its
    // root.
    options.pem_root_certs = PEMOf(mtls_.settings->certificate_der);
    if (identity != nullptr) {
      options.pem_private_key = identity->private_key_pem;
      options.pem_cert_chain = identity->certificate_pem;
    }
    grpc::ChannelArguments args;
    // The target is a socket path, not a host name, so the name to check against the certificate
    // is given here.
    args.SetSslTargetNameOverride("localhost");
    auto channel = grpc::CreateCustomChannel("unix:" + path_, grpc::SslCredentials(options), args);
    // A refused channel keeps retrying until the deadline, so a false result costs the whole wait.
    // Tests that expect a refusal therefore pass 1 second.
    return channel->WaitForConnected(std::chrono::system_clock::now() +
                                     std::chrono::seconds(wait_seconds));
  }

  // A TLS client of its own, so that versions and certificates are fully under the test's
  // control. Accepted means: the handshake completed and the server answered the HTTP/2
  // preface (under TLS 1.3 a refused client certificate shows only after the handshake).
  bool RawTLSAccepted(const certs::KeyPair* identity, int max_version) {
    testing::TLSOutcome got = testing::ProbeTLS(path_, [&](SSL_CTX* ctx) {
      // Allow the old versions on this side so that the refusal is the server's.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      // `max_version` caps the offer: TLS1_2_VERSION offers 1.0 to 1.2, and TLS1_1_VERSION leaves
      // only 1.0 and 1.1.
      SSL_CTX_set_max_proto_version(ctx, max_version);
      if (identity != nullptr) {
        EXPECT_TRUE(testing::UseIdentity(ctx, *identity));
      }
    });
    // Keeps the refusal checks honest: a socket that cannot be reached would also come out as "not
    // accepted".
    EXPECT_NE(got.error, "cannot connect");
    return got.handshake_done && got.http2_data;
  }

  // Members are destroyed in reverse order, so the server goes before the generic service
  // registered with it, and the temporary directory goes last.
  testing::TempDir tmp_{"qova-tls"};
  std::string dir_;
  std::string path_;
  certs::KeyPair host_;
  certs::KeyPair other_;
  AutoMTLS mtls_;
  grpc::CallbackGenericService generic_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(MTLSServerTest, OnlyClientsWithATrustedCertificateConnect) {
  Serve(host_.certificate_pem);
  // The accepted connections come first and show that the server is up, which gives the refusals
  // below their meaning.
  EXPECT_TRUE(GrpcConnects(&host_));
  EXPECT_TRUE(RawTLSAccepted(&host_, TLS1_3_VERSION));
  EXPECT_FALSE(RawTLSAccepted(&host_, TLS1_1_VERSION)) << "TLS 1.1 only";
  EXPECT_FALSE(RawTLSAccepted(nullptr, TLS1_3_VERSION)) << "no certificate";
  EXPECT_FALSE(RawTLSAccepted(nullptr, TLS1_2_VERSION)) << "no certificate";
  // `other_` comes from the same generator as `host_`, so trust is the only thing that sets it
  // apart.
  EXPECT_FALSE(RawTLSAccepted(&other_, TLS1_3_VERSION)) << "untrusted certificate";
  EXPECT_FALSE(RawTLSAccepted(&other_, TLS1_2_VERSION)) << "untrusted certificate";
  EXPECT_FALSE(GrpcConnects(nullptr, 1));
}

// gRPC's server offers only P-256 for key exchange, and under TLS 1.2 OpenSSL also holds the
// client certificate's curve to that list; TLS 1.2 itself is accepted.
TEST_F(MTLSServerTest, TLS12ClientWithP256CertificateConnects) {
  certs::KeyPair p256 = MakeP256Certificate();
  Serve(p256.certificate_pem);
  EXPECT_TRUE(RawTLSAccepted(&p256, TLS1_2_VERSION));
  EXPECT_TRUE(RawTLSAccepted(&p256, TLS1_3_VERSION));
  EXPECT_FALSE(RawTLSAccepted(&p256, TLS1_1_VERSION));
}

TEST_F(MTLSServerTest, EitherOfTwoTrustedCertificatesConnects) {
  // Two PEM blocks back to back form one trust text, and each certificate in it counts.
  Serve(host_.certificate_pem + other_.certificate_pem);
  EXPECT_TRUE(RawTLSAccepted(&host_, TLS1_3_VERSION));
  EXPECT_TRUE(RawTLSAccepted(&other_, TLS1_3_VERSION));
  // Shows that a longer trust set still admits only its own members.
  certs::KeyPair stranger = MustGenerate();
  EXPECT_FALSE(RawTLSAccepted(&stranger, TLS1_3_VERSION));
}

TEST_F(MTLSServerTest, EmptyTrustSetRefusesEveryone) {
  std::string headered = host_.certificate_pem;
  // Puts a header and a blank line between the BEGIN line and the base64 body. The BEGIN line has
  // 27 characters, so its newline is at index 27 and the text goes in at 28. A block with headers
  // adds nothing to the trust set, yet the server still starts and then refuses even the host.
  headered.insert(headered.find('\n') + 1, "Comment: hi\n\n");
  Serve(headered);
  EXPECT_FALSE(RawTLSAccepted(&host_, TLS1_3_VERSION));
  EXPECT_FALSE(RawTLSAccepted(&host_, TLS1_2_VERSION));
  EXPECT_FALSE(GrpcConnects(&host_, 1));
}

// The client side of the settings (used for brokered connections) presents the plug-in's
// identity and verifies the peer against the trust set.
TEST_F(MTLSServerTest, ClientCredentialsReachAPeerThatTrustsThePlugin) {
  logging::Logger logger(logging::Level::Off);
  Result<AutoMTLS> plugin = ConfigureAutoMTLS(host_.certificate_pem, logger);
  ASSERT_TRUE(plugin.ok()) << plugin.error().message();
  // The peer: a server with the host's identity that trusts the plug-in's certificate.
  Result<std::shared_ptr<TLSSettings>> peer =
      MakeTLSSettings(host_, {plugin->settings->certificate_der});
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  // Roles are swapped here: the server runs with the peer's settings, and the plug-in's settings
  // serve only as the client's.
  StartServer((*peer)->server_credentials);

  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(plugin->settings->server_name);
  auto channel =
      grpc::CreateCustomChannel("unix:" + path_, plugin->settings->client_credentials, args);
  EXPECT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qova::pluginserve
