/*
 * Generates a P-256 key, fills an X.509 v3 certificate whose issuer is its own subject, adds the
 * name, CA and key usage extensions through add_extension, and signs it with its own key. The
 * destructor frees both OpenSSL objects; write_pem writes only the certificate.
 */
#include "support/test_certificate.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <random>
#include <stdexcept>

namespace vv::test_support {

TestCertificate::TestCertificate(const std::vector<std::string>& names) {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("test certificate: no key");
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  // The mask keeps the random serial positive.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), long(std::random_device{}() & 0x7fffffff));
  // Valid from an hour back to a day ahead, so a small clock difference does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string cn = names.empty() ? "localhost" : names.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  std::string san;
  for (const auto& n : names) san += "DNS:" + n + ",";
  san += "IP:127.0.0.1";
  add_extension(NID_subject_alt_name, san);
  add_extension(NID_basic_constraints, "critical,CA:TRUE");
  add_extension(NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(NID_ext_key_usage, "serverAuth");
  // Signing comes last so that the signature covers every extension added above.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("test certificate: sign");
}

TestCertificate::~TestCertificate() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

void TestCertificate::add_extension(int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("test certificate: extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void TestCertificate::write_pem(const std::filesystem::path& path) const {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("test certificate: cannot write");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

}  // namespace vv::test_support
