// libsodium's one initialisation. Its random numbers and some primitives need `sodium_init`
// to have run once in the process; every user asks here first.
//
// The first call runs it (concurrent first calls wait for that one run); later calls return
// the remembered outcome, so a failure is not retried. Any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vv {

inline constexpr std::string_view kSodiumInitFailed = "libsodium could not be initialised";

// Fails with kSodiumInitFailed when libsodium cannot be used in this process.
[[nodiscard]] std::expected<void, std::string> init_sodium();

}  // namespace vv
