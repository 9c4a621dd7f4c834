#include "qova/certs/certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/escaping.h"

namespace qova::certs {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

constexpr char kOrganization[] = "qova";
constexpr char kHostName[] = "localhost";
constexpr long kValiditySeconds = 262980L * 3600L;

// `what`, followed by the oldest queued OpenSSL error if there is one. Empties the queue.
Error OpenSSLError(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += ": ";
    text += buf.data();
  }
  ERR_clear_error();
  return Error(text);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> CertificatePEM(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return OpenSSLError("encoding certificate");
  }
  return BioText(bio.get());
}

Status AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return OpenSSLError(std::string("making extension ") + OBJ_nid2sn(nid));
  int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) return OpenSSLError(std::string("adding extension ") + OBJ_nid2sn(nid));
  return Status::Ok();
}

// One PEM block as found in a text.
struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::string bytes;
};

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64 with padding; line breaks, spaces and tabs are ignored. Stops at the
// first character that cannot belong, so a long run of text that is not base64 costs nothing.
bool DecodeBase64(std::string_view text, std::string* out) {
  out->clear();
  int quantum[4];
  int filled = 0;
  int pad = 0;
  bool finished = false;  // a quantum with padding ends the data
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (finished) return false;
    if (c == '=') {
      // Padding only in the last two places of the last quantum.
      if (filled < 2) return false;
      ++pad;
      quantum[filled++] = 0;
    } else {
      if (pad > 0) return false;
      quantum[filled] = Base64Value(c);
      if (quantum[filled++] < 0) return false;
    }
    if (filled < 4) continue;
    unsigned n = (unsigned(quantum[0]) << 18) | (unsigned(quantum[1]) << 12) |
                 (unsigned(quantum[2]) << 6) | unsigned(quantum[3]);
    out->push_back(static_cast<char>(n >> 16));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xff));
    finished = pad > 0;
    filled = 0;
  }
  return filled == 0;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The line that starts at `pos` (without its line feed) and the position after it.
std::pair<std::string_view, size_t> LineAt(std::string_view text, size_t pos) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) return {text.substr(pos), text.size()};
  return {text.substr(pos, end - pos), end + 1};
}

// Finds "-----BEGIN " at the start of a line, at or after `from`.
size_t FindBegin(std::string_view text, size_t from) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  for (size_t at = text.find(kBegin, from); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// The first line at or after a line start `from` that satisfies a predicate, or text.size().
// Remembers its last answer: asked with non-decreasing positions, as the block search does, it
// looks at each line once in all, so the search stays linear even when thousands of begin lines
// share one end line (or none).
class NextLine {
 public:
  NextLine(std::string_view text, bool (*match)(std::string_view line))
      : text_(text), match_(match) {}
  size_t From(size_t from) {
    if (from < searched_from_ || found_ < from) {
      searched_from_ = from;
      found_ = from;
      while (found_ < text_.size()) {
        auto [line, after] = LineAt(text_, found_);
        if (match_(line)) break;
        found_ = after;
      }
    }
    return found_;
  }

 private:
  std::string_view text_;
  bool (*match_)(std::string_view line);
  size_t searched_from_ = std::string_view::npos;
  size_t found_ = 0;
};

// The PEM blocks of `text` in order. A malformed block is skipped and the search goes on after
// its begin line's marker; text outside blocks is ignored. Linear in the text's length.
std::vector<PemBlock> DecodePemBlocks(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  // Headers are "Key: Value" lines at the start of the body; they stop at the end line or at
  // the first line without a colon.
  NextLine after_headers(text, [](std::string_view line) {
    return line.starts_with(kEnd) || line.find(':') == std::string_view::npos;
  });
  NextLine end_line_at(text, [](std::string_view line) { return line.starts_with(kEnd); });
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (true) {
    size_t begin = FindBegin(text, pos);
    if (begin == std::string_view::npos) break;
    pos = begin + kBegin.size();  // where to go on if this block is malformed
    auto [begin_line, next] = LineAt(text, begin);
    std::string_view type_line = TrimRight(begin_line.substr(kBegin.size()));
    if (type_line.size() < kDashes.size() || !type_line.ends_with(kDashes)) continue;
    PemBlock block;
    block.type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));

    const size_t body = after_headers.From(next);
    block.has_headers = body != next;
    // The end line, which must name the same type.
    const size_t end = end_line_at.From(body);
    if (end >= text.size()) continue;
    auto [end_line, after_end] = LineAt(text, end);
    if (TrimRight(end_line.substr(kEnd.size())) != block.type + std::string(kDashes)) continue;
    if (!DecodeBase64(text.substr(body, end - body), &block.bytes)) continue;
    blocks.push_back(std::move(block));
    pos = after_end;
  }
  return blocks;
}


}  // namespace

Result<KeyPair> GenerateCertificate() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) return OpenSSLError("generating P-521 key");

  std::array<unsigned char, 16> serial_bytes{};
  if (RAND_bytes(serial_bytes.data(), static_cast<int>(serial_bytes.size())) != 1) {
    return OpenSSLError("drawing serial number");
  }
  BNPtr serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
  if (!serial) return OpenSSLError("drawing serial number");

  X509Ptr cert(X509_new());
  if (!cert) return OpenSSLError("making certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return OpenSSLError("making certificate");
  }

  NamePtr name(X509_NAME_new());
  const auto* org = reinterpret_cast<const unsigned char*>(kOrganization);
  const auto* cn = reinterpret_cast<const unsigned char*>(kHostName);
  if (!name || X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, org, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return OpenSSLError("setting subject");
  }

  std::time_t not_before = std::time(nullptr) - 30;
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before) == nullptr) {
    return OpenSSLError("setting validity");
  }
  std::time_t not_after = std::time(nullptr) + kValiditySeconds;
  if (ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after) == nullptr) {
    return OpenSSLError("setting validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return OpenSSLError("setting public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // "hash" is the SHA-1 of the subject public key's bit string.
  const std::pair<int, const char*> extensions[] = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"},
      {NID_ext_key_usage, "clientAuth,serverAuth"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "DNS:localhost"},
  };
  for (const auto& [nid, value] : extensions) {
    Status added = AddExtension(cert.get(), &ctx, nid, value);
    if (!added.ok()) return added.error();
  }

  if (X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) {
    return OpenSSLError("signing certificate");
  }

  Result<std::string> cert_pem = CertificatePEM(cert.get());
  if (!cert_pem.ok()) return cert_pem.error();
  // The traditional form of an EC key is the SEC 1 "EC PRIVATE KEY" block.
  BIOPtr key_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr,
                                                       0, nullptr, nullptr) != 1) {
    return OpenSSLError("encoding private key");
  }
  return KeyPair{std::move(cert_pem.value()), BioText(key_bio.get())};
}

std::vector<std::string> ParseCertificates(std::string_view pem_text) {
  std::vector<std::string> certs;
  for (PemBlock& block : DecodePemBlocks(pem_text)) {
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
    const auto* end = p + block.bytes.size();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size())));
    if (!cert || p != end) continue;  // not a certificate, or trailing bytes
    certs.push_back(std::move(block.bytes));
  }
  ERR_clear_error();
  return certs;
}

Result<std::string> LoadKeyPair(const std::string& certificate_pem,
                                const std::string& private_key_pem) {
  BIOPtr cert_bio(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return OpenSSLError("reading certificate");
  BIOPtr key_bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  PKeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)
                      : nullptr);
  if (!key) return OpenSSLError("reading private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return OpenSSLError("private key does not match public key");
  }
  int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return OpenSSLError("encoding certificate");
  std::string der(static_cast<size_t>(n), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &out);
  return der;
}

std::string Base64NoPadding(std::string_view bytes) {
  std::string out = absl::Base64Escape(absl::string_view(bytes.data(), bytes.size()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string CertificateDerToPem(std::string_view der) {
  const std::string b64 = absl::Base64Escape(absl::string_view(der.data(), der.size()));
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t k = 0; k < b64.size(); k += 64) {
    pem += b64.substr(k, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

std::optional<std::string> DecodeBase64NoPadding(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace qova::certs
