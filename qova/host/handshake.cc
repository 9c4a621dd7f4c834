/*
 * Splits the plug-in's first output line at its bars and accepts it only if the host can use every
 * field. Checks run from the field count through versions, network, address and protocol to the
 * certificate, and the first failure becomes the error. The certificate stays base64 in the
 * result; HandshakeCertificatePEM converts it when the endpoint is built.
 */
#include "qova/host/handshake.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "qova/certs/certificates.h"
#include "qova/jsontext/json.h"

namespace qova::host {
Result<std::string> HandshakeCertificatePEM(std::string_view field) {
  std::optional<std::string> der = certs::DecodeBase64NoPadding(field);
  if (!der || der->empty()) return Error("plugin certificate is not valid base64");
  return certs::CertificateDerToPem(*der);
}

Result<HandshakeLine> ParseHandshakeLine(std::string_view line,
                                         const std::vector<std::int64_t>& accepted_versions,
                                         bool expect_certificate) {
  std::vector<std::string_view> fields;
  // Empty fields are kept: "1|1|unix|/tmp/p|grpc|" gives six, the last empty, while the same line
  // without its final bar gives five and is refused.
  for (std::string_view rest = line;;) {
    size_t bar = rest.find('|');
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  // The line is untrusted plug-in output, so errors show it as an escaped JSON string.
  std::string quoted;
  jsontext::AppendJSONString(line, &quoted);
  if (fields.size() != 6) {
    return Error("malformed handshake line " + quoted + ": want 6 fields, got " +
                 std::to_string(fields.size()));
  }
  HandshakeLine out;
  // Requires the whole field to be a decimal number in range: "1x", "+1", " 1" and an empty field
  // all fail.
  auto parse_int = [](std::string_view s, std::int64_t* v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  std::int64_t core = 0;
  if (!parse_int(fields[0], &core)) {
    return Error("malformed handshake line " + quoted + ": bad core protocol version");
  }
  if (core != 1) {
    return Error("incompatible core protocol version " + std::to_string(core) +
                 ", host speaks version 1");
  }
  out.core_version = 1;
  if (!parse_int(fields[1], &out.app_version)) {
    return Error("malformed handshake line " + quoted + ": bad application protocol version");
  }
  // The match is exact, so an empty accepted list refuses every plug-in.
  if (std::find(accepted_versions.begin(), accepted_versions.end(), out.app_version) ==
      accepted_versions.end()) {
    std::string list;
    for (auto v : accepted_versions) list += (list.empty() ? "" : ",") + std::to_string(v);
    return Error("incompatible application protocol version " + std::to_string(out.app_version) +
                 ", host accepts " + list);
  }
  out.network = fields[2];
  out.address = fields[3];
  out.protocol = fields[4];
  out.certificate = fields[5];
  if (out.network != "unix") return Error("unsupported network \"" + out.network + "\"");
  if (out.address.empty()) return Error("malformed handshake line " + quoted + ": no address");
  if (out.protocol != "grpc") return Error("unsupported protocol \"" + out.protocol + "\"");
  // A certificate must be present exactly when one is expected, so neither side falls back
  // silently to clear text or TLS. PluginProcess::Stop therefore tries both settings to recognise
  // a line.
  if (expect_certificate) {
    if (out.certificate.empty()) return Error("plugin sent no certificate for mutual TLS");
    if (!certs::DecodeBase64NoPadding(out.certificate)) {
      return Error("plugin certificate is not valid base64");
    }
  } else if (!out.certificate.empty()) {
    return Error("plugin sent a certificate, but mutual TLS was not requested");
  }
  return out;
}

}  // namespace qova::host
