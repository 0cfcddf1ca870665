// SHA-256 digests and lower-case hexadecimal text. `Sha256` is fed piece by piece, for files
// hashed while they are read or copied. Plain values; one thread at a time per object.
#pragma once

#include <sodium.h>

#include <span>
#include <string>
#include <string_view>

namespace vv {

// The bytes as lower-case hexadecimal, two digits each.
std::string lower_hex(std::span<const unsigned char> bytes);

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
    return lower_hex(digest);
  }

 private:
  crypto_hash_sha256_state state_;
};

// The digest of the bytes in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace vv
