/*
 * Hashes the bytes in one EVP_Digest call with MD5 and formats the digest with lower_hex; a
 * failing call yields an empty string.
 */
#include "util/md5.hpp"

#include <openssl/evp.h>

#include "util/sha256.hpp"

namespace vv {

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    return {};
  }
  return lower_hex(std::span<const unsigned char>(digest, size));
}

}  // namespace vv
