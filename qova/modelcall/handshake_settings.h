// What host and plug-in agree on before they connect: the application protocol version and
// the cookie variable with its value.
#ifndef QOVA_MODELCALL_HANDSHAKE_SETTINGS_H_
#define QOVA_MODELCALL_HANDSHAKE_SETTINGS_H_

#include <cstdint>
#include <string>

namespace qova::modelcall {

// The environment variable in which a host tells the plug-in the largest message it may receive,
// in bytes, as decimal digits ("-1": no limit). Unset: gRPC's default of 4194304.
inline constexpr char kMaxMessageSizeVariable[] = "QOVA_MAX_MESSAGE_SIZE";

struct HandshakeSettings {
  std::uint32_t ProtocolVersion = 0;
  std::string MagicCookieKey;
  std::string MagicCookieValue;
};

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_HANDSHAKE_SETTINGS_H_
