/*
 * Quotes text for error messages and assembles a plug-in's gRPC server. The server comes from the
 * caller's factory and first gets the framework's health, reflection, broker, controller and stdio
 * services, then those of the plug-in bindings. The bindings share one broker, created before they
 * run. Plug-in names go through the quoting code on their way into errors, so control or malformed
 * bytes in a name appear there as escapes.
 */
#include "qova/pluginserve/framework.h"

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "qova/pluginserve/broker.h"
#include "qova/pluginserve/controller.h"
#include "qova/pluginserve/health.h"
#include "qova/pluginserve/reflection.h"
#include "qova/pluginserve/stdio.h"

namespace qova::pluginserve {

namespace {

// Decodes one UTF-8 sequence at `text[i]`; gives its length, or 0 for an invalid sequence.
std::size_t DecodeUTF8(std::string_view text, std::size_t i, char32_t& rune) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char b0 = byte(0);
  std::size_t len = 0;
  // The smallest code point that needs this many bytes; a lower result is an overlong encoding.
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so the two-byte range begins at
  // 0xC2.
  char32_t min = 0;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of the text
  // never indexes past it.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    rune = (rune << 6) | (byte(k) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Format characters, separators (every space but the ASCII one included) and private or
// non-characters: valid UTF-8 that a reader cannot see or cannot tell from a plain space, so it
// is escaped.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) return false;
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F ||
      r == 0x3000) {
    return false;
  }
  if (r == 0xAD || r == 0x61C || r == 0x180E) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E)) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  // No upper bound is needed in the last test, since DecodeUTF8 rejects anything above 0x10FFFF.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  return true;
}

void AppendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  // Fits the longest use: a two-character prefix, eight digits and the terminating null.
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const std::size_t len = DecodeUTF8(text, i, rune);
    if (len == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one. The cast keeps a byte
      // such as 0xFF from being sign-extended: it prints as \xff.
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(rune)) {
          out.append(text.substr(i, len));
        } else if (rune < 0x80) {
          AppendHex(out, "\\x", rune, 2);
        } else if (rune < 0x10000) {
          AppendHex(out, "\\u", rune, 4);
        } else {
          AppendHex(out, "\\U", rune, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

Result<std::unique_ptr<grpc::Server>> RegisterFrameworkServices(
    const grpc::PluginTable& plugins, const grpc::ServerFactory& factory,
    std::shared_ptr<const TLSSettings> tls, int stdout_reader, int stderr_reader,
    std::shared_ptr<logging::Logger> logger) {
  std::vector<grpc::ServerOption> options;
  if (tls != nullptr) options.push_back(tls->ServerOption());
  std::unique_ptr<grpc::Server> server = factory(std::move(options));
  if (server == nullptr) return Error("server factory made no server");

  server->AddService("grpc.health.v1.Health", std::make_shared<HealthService>());
  // The reference stays valid when the unique_ptr is moved to the caller, because the server
  // object itself does not move.
  server->AddService("grpc.reflection.v1alpha.ServerReflection",
                     std::make_shared<ReflectionService>(*server));

  // The broker service keeps the broker, so the broker lives as long as the server.
  auto endpoint = std::make_shared<StreamEndpoint>();
  auto broker = std::make_shared<Broker>(endpoint, tls);
  server->AddService("plugin.GRPCBroker", std::make_shared<BrokerService>(endpoint, broker));

  server->AddService("plugin.GRPCController", std::make_shared<ControllerService>(*server));

  server->AddService("plugin.GRPCStdio",
                     NewStdioService(stdout_reader, stderr_reader, std::move(logger)));

  for (const auto& [kind, binding] : plugins) {
    grpc::GRPCPluginBinding* grpc_binding = binding == nullptr ? nullptr : binding->AsGRPC();
    if (grpc_binding == nullptr) {
      return Result<std::unique_ptr<grpc::Server>>(
          std::move(server), Error(QuoteText(kind) + " is not a GRPC-compatible plugin"));
    }
    // Announcing an id waits for an open broker stream, so a binding that calls OpenListener in
    // here blocks until the host opens one or the broker closes.
    Status registered = grpc_binding->RegisterOnServer(*broker, *server);
    if (!registered.ok()) {
      // The error travels with the server, which keeps the services registered so far; later
      // bindings are not tried.
      return Result<std::unique_ptr<grpc::Server>>(
          std::move(server),
          Error("error registering " + QuoteText(kind) + ": " + registered.error().message()));
    }
  }
  return server;
}

}  // namespace qova::pluginserve
