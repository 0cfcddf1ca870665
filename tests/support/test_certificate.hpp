// A self-signed certificate that is its own CA, for the given DNS names and 127.0.0.1, made
// fresh for the fake TLS servers of the tests. A client trusts it by its PEM file. Owns the
// OpenSSL key and certificate; one thread at a time.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vv::test_support {

struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  explicit TestCertificate(const std::vector<std::string>& names);
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  void add_extension(int nid, const std::string& value);
  void write_pem(const std::filesystem::path& path) const;
};

}  // namespace vv::test_support
