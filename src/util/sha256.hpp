// A SHA-256 digest fed piece by piece, for files hashed while they are read or copied. Plain
// value; one thread at a time.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace vv {

class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&state_); }
  void update(std::string_view bytes) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  }
  // The digest in lower-case hexadecimal; the object is spent afterwards.
  std::string hex() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    return out;
  }

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace vv
