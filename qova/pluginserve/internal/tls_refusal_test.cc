/*
 * Runs TLSRefusalReason over a table of diagnostics, covering reasons cut from an OpenSSL string,
 * the fallback without one, and diagnostics that must be ignored.
 */
#include "qova/pluginserve/internal/tls_refusal.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace qova::pluginserve {
namespace {

TEST(TLSRefusalReasonTest, Table) {
  const std::string tsi = "./src/core/tsi/ssl_transport_security.cc";
  struct Case {
    std::string file;
    std::string message;
    std::optional<std::string> want;
  };
  // The SSL_ERROR_SYSCALL row has neither "error:" nor a final full stop, so its text comes back
  // whole. The last two rows each fail one filter: the first has the right file but another
  // message, the second the right prefix but another file.
  const Case cases[] = {
      {tsi,
       "Handshake failed with fatal error SSL_ERROR_SSL: error:0A000086:SSL "
       "routines::certificate verify failed.",
       "certificate verify failed"},
      {tsi,
       "Handshake failed with fatal error SSL_ERROR_SSL: error:0A00017A:SSL routines::wrong curve.",
       "wrong curve"},
      {tsi,
       "Handshake failed with fatal error SSL_ERROR_SSL: error:0A0000C7:SSL routines::peer did not "
       "return a certificate.",
       "peer did not return a certificate"},
      {tsi, "Handshake failed with fatal error SSL_ERROR_SYSCALL: Connection reset",
       "SSL_ERROR_SYSCALL: Connection reset"},
      {tsi, "Corruption detected.", std::nullopt},
      {"./src/core/lib/surface/server.cc",
       "Handshake failed with fatal error SSL_ERROR_SSL: error:0A000086:SSL routines::x.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TLSRefusalReason(c.file, c.message), c.want) << c.message;
  }
}

}  // namespace
}  // namespace qova::pluginserve
