#include "util/sodium_init.hpp"

#include <sodium.h>

namespace vv {

std::expected<void, std::string> init_sodium() {
  // A function-local static is initialised exactly once, also under concurrent first calls.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return std::unexpected(std::string(kSodiumInitFailed));
  return {};
}

}  // namespace vv
