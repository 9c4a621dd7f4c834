// The plug-in's handshake line: parsing and checking it, and its certificate field.
#ifndef QOVA_HOST_HANDSHAKE_H_
#define QOVA_HOST_HANDSHAKE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qova/any/error.h"

namespace qova::host {

// The parsed handshake line.
struct HandshakeLine {
  int core_version = 0;
  std::int64_t app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string certificate;  // base64 DER without padding; empty without mTLS
};

// Parses and checks a handshake line (without its line feed) against what the host accepts.
Result<HandshakeLine> ParseHandshakeLine(std::string_view line,
                                         const std::vector<std::int64_t>& accepted_versions,
                                         bool expect_certificate);

// The plug-in's certificate from field 6 (base64 DER without padding) as a PEM block.
Result<std::string> HandshakeCertificatePEM(std::string_view field);

}  // namespace qova::host

#endif  // QOVA_HOST_HANDSHAKE_H_
