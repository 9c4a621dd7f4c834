#include "qova/certs/certificates.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qova::certs {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The first certificate in `pem`, read by OpenSSL itself (null when there is none).
X509Ptr ParsePEM(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

std::string DER(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

std::time_t AsTime(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

std::string NameEntry(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

bool Critical(X509* x, int nid) {
  int i = X509_get_ext_by_NID(x, nid, -1);
  return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, i)) == 1;
}

KeyPair MustGenerate() {
  Result<KeyPair> c = GenerateCertificate();
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.value();
}

TEST(GenerateCertificateTest, CarriesTheFixedProfile) {
  std::time_t before = std::time(nullptr);
  KeyPair c = MustGenerate();
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(c.private_key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(c.certificate_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  X509Ptr x = ParsePEM(c.certificate_pem);
  ASSERT_NE(x, nullptr);

  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  X509_NAME* subject = X509_get_subject_name(x.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(NameEntry(subject, NID_commonName), "localhost");
  EXPECT_FALSE(NameEntry(subject, NID_organizationName).empty());
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA512);
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof(group), nullptr), 1);
  EXPECT_STREQ(group, "secp521r1");
  EXPECT_EQ(X509_verify(x.get(), pub), 1) << "self-signed";

  // Serial: non-negative and at most 128 bits.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Validity: T - 30 s to T + 262980 h.
  std::time_t nb = AsTime(X509_get0_notBefore(x.get()));
  std::time_t na = AsTime(X509_get0_notAfter(x.get()));
  EXPECT_GE(nb, before - 30);
  EXPECT_LE(nb, after - 30);
  EXPECT_GE(na, before + 262980L * 3600);
  EXPECT_LE(na, after + 262980L * 3600);

  EXPECT_EQ(X509_get_key_usage(x.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT |
                                  KU_KEY_CERT_SIGN));
  EXPECT_TRUE(Critical(x.get(), NID_key_usage));

  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_FALSE(Critical(x.get(), NID_ext_key_usage));

  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_TRUE(Critical(x.get(), NID_basic_constraints));

  // Subject key identifier: SHA-1 of the public key's bit string.
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get());
  ASSERT_NE(ski, nullptr);
  X509_PUBKEY* xpub = X509_get_X509_PUBKEY(x.get());
  const unsigned char* bits = nullptr;
  int bits_len = 0;
  ASSERT_EQ(X509_PUBKEY_get0_param(nullptr, &bits, &bits_len, nullptr, xpub), 1);
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int sha1_len = 0;
  ASSERT_EQ(EVP_Digest(bits, static_cast<size_t>(bits_len), sha1, &sha1_len, EVP_sha1(), nullptr),
            1);
  ASSERT_EQ(sha1_len, 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                        static_cast<size_t>(ASN1_STRING_length(ski))),
            std::string(reinterpret_cast<const char*>(sha1), sha1_len));

  auto* san = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(san, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
  GENERAL_NAME* dns = sk_GENERAL_NAME_value(san, 0);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName))),
            "localhost");
  GENERAL_NAMES_free(san);

  EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_authority_key_identifier, -1), 0);
  EXPECT_EQ(X509_get_ext_count(x.get()), 5);

  Result<std::string> der = LoadKeyPair(c.certificate_pem, c.private_key_pem);
  ASSERT_TRUE(der.ok()) << der.error().message();
  EXPECT_EQ(der.value(), DER(x.get()));
}

TEST(GenerateCertificateTest, EachCallMakesANewIdentity) {
  KeyPair a = MustGenerate();
  KeyPair b = MustGenerate();
  EXPECT_NE(a.private_key_pem, b.private_key_pem);
  X509Ptr xa = ParsePEM(a.certificate_pem);
  X509Ptr xb = ParsePEM(b.certificate_pem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())),
            0);
  // A key that belongs to another certificate is refused.
  Result<std::string> mixed = LoadKeyPair(a.certificate_pem, b.private_key_pem);
  ASSERT_FALSE(mixed.ok());
  EXPECT_NE(mixed.error().message().find("private key does not match"), std::string::npos);
  EXPECT_FALSE(LoadKeyPair("junk", a.private_key_pem).ok());
}

TEST(Base64NoPaddingTest, StandardAlphabetWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg"},         {"fo", "Zm8"}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"\xfb\xff", "+/8"},  // the standard alphabet, not the URL one
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64NoPadding(in), want) << want;
    EXPECT_EQ(DecodeBase64NoPadding(want), in) << want;
  }
  // Padding, characters outside the alphabet and a length no base64 text has are refused.
  for (std::string_view bad : {"Zg==", "AB=C", "Zm9v-_", "A", "Zm9vY"}) {
    EXPECT_FALSE(DecodeBase64NoPadding(bad).has_value()) << bad;
  }
}

TEST(ParseCertificatesTest, KeepsOnlyPlainCertificateBlocks) {
  KeyPair one = MustGenerate();
  KeyPair two = MustGenerate();
  const std::string der1 = DER(ParsePEM(one.certificate_pem).get());
  const std::string der2 = DER(ParsePEM(two.certificate_pem).get());
  std::string headered = one.certificate_pem;
  headered.insert(headered.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  std::string not_x509 = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  std::string wrong_end = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END KEY-----\n";
  std::string unterminated = "-----BEGIN CERTIFICATE-----\nnot base64\n";

  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one", one.certificate_pem, {der1}},
      {"two in order", one.certificate_pem + two.certificate_pem, {der1, der2}},
      {"text around blocks",
       "leading text\n" + one.certificate_pem + "between\n" + two.certificate_pem + "trailing",
       {der1, der2}},
      {"headered block skipped", headered, {}},
      {"headered then plain", headered + two.certificate_pem, {der2}},
      {"key block skipped", one.private_key_pem + two.certificate_pem, {der2}},
      {"not a certificate", not_x509, {}},
      {"bad base64 then good", bad_base64 + one.certificate_pem, {der1}},
      {"mismatched end then good", wrong_end + two.certificate_pem, {der2}},
      {"unterminated block then good", unterminated + two.certificate_pem, {der2}},
      {"no block at all", "not pem", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCertificates(c.text), c.want) << c.name;
  }
}

// Hostile "PLUGIN_CLIENT_CERT" texts: large, full of begin lines that never end or all share one
// end line, or random bytes. The trust set is still exactly the certificates in the text, and
// the search is linear: with a scan that restarts at every begin line, the megabyte cases take
// minutes.
TEST(ParseCertificatesTest, HugeAndMalformedTextStaysLinearAndExact) {
  KeyPair one = MustGenerate();
  const std::string der = DER(ParsePEM(one.certificate_pem).get());
  const auto repeat = [](const std::string& piece, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    return out;
  };
  std::string random(100 * 1000, '\0');
  unsigned state = 12345;
  for (char& c : random) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  struct Case {
    std::string name;
    std::string text;
    size_t want;  // how many copies of `one` are found
  };
  const Case cases[] = {
      {"100 KB of random bytes", random, 0},
      {"random bytes around a certificate", random + "\n" + one.certificate_pem + random, 1},
      {"1000 certificates", repeat(one.certificate_pem, 1000 * one.certificate_pem.size()), 1000},
      {"begin lines that never end", repeat("-----BEGIN A-----\n", 1 << 20), 0},
      {"begin lines, then a certificate",
       repeat("-----BEGIN A-----\n", 1 << 20) + one.certificate_pem, 1},
      {"certificate begin lines sharing one end line",
       repeat("-----BEGIN CERTIFICATE-----\n", 1 << 20) + one.certificate_pem, 1},
      {"begin lines that read as headers",
       repeat("-----BEGIN a:-----\n", 1 << 20) + one.certificate_pem, 1},
      {"an unterminated body", "-----BEGIN CERTIFICATE-----\n" + repeat("QUFB", 1 << 20), 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = ParseCertificates(c.text);
    EXPECT_EQ(got.size(), c.want) << c.name;
    for (const std::string& cert : got) EXPECT_EQ(cert, der) << c.name;
  }
}

}  // namespace
}  // namespace qova::certs
