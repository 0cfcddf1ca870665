// SHA-256 digests in lower-case hexadecimal. `Sha256` is fed piece by piece, for files hashed
// while they are read or copied; `sha256_of_fd` and `sha256_of_file` read a whole file for
// its digest. Plain values; one thread at a time per object.
#pragma once

#include <sodium.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/hex.hpp"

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
    return lower_hex(digest);
  }

 private:
  crypto_hash_sha256_state state_;
};

// The digest of the bytes in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

// The digest of what `fd` holds from its offset to its end, read in blocks (EINTR retried);
// the offset is left at the end. A failed read gives its errno. `go_on`, when given, is asked
// before each block: false stops the reading with ECANCELED (for a caller with a time limit).
// Blocks the calling thread.
[[nodiscard]] std::expected<std::string, int> sha256_of_fd(int fd,
                                                           const std::function<bool()>& go_on = {});

// The digest of the file at `path`, opened read-only without following a link in its last
// component; the errno of the open or of a read.
[[nodiscard]] std::expected<std::string, int> sha256_of_file(const std::filesystem::path& path);

}  // namespace vv
