// What host and plug-in agree on before they connect: the application protocol version and
// the cookie variable with its value.
#ifndef QOVA_GRPC_HANDSHAKE_SETTINGS_H_
#define QOVA_GRPC_HANDSHAKE_SETTINGS_H_

#include <cstdint>
#include <string>

namespace qova::grpc {

struct HandshakeSettings {
  std::uint32_t ProtocolVersion = 0;
  std::string MagicCookieKey;
  std::string MagicCookieValue;
};

}  // namespace qova::grpc

#endif  // QOVA_GRPC_HANDSHAKE_SETTINGS_H_
