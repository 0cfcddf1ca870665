// The file that tells local clients where the bridge listens: "bridge.json" in the local
// application-data folder, holding {"port", "token", "pid"}.
//
// The file holds the per-run token, so it is created with mode 0600 (never widened later) and
// written whole through a temporary sibling. Only the running instance writes it; clients
// only read it. Functions are thread-safe and report failures as text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vv::shell {

struct BridgeEndpoint {
  std::uint16_t port = 0;
  std::string token;
  long pid = 0;
};

inline constexpr const char* kBridgeFileName = "bridge.json";

// The file's path: platform::local_data_dir() / "bridge.json". Fails when no folder is known.
[[nodiscard]] std::expected<std::filesystem::path, std::string> bridge_file_path();

// Writes the endpoint, creating the folder (0700) when missing.
[[nodiscard]] std::expected<void, std::string> write_bridge_file(const std::filesystem::path& file,
                                                                 const BridgeEndpoint& endpoint);

[[nodiscard]] std::expected<BridgeEndpoint, std::string> read_bridge_file(
    const std::filesystem::path& file);

// Removes the file only while it still names this token (a newer instance may own it).
void remove_bridge_file(const std::filesystem::path& file, const std::string& token);

// Whether the process that wrote the endpoint still runs under this user. A file left by an
// instance that died names a dead process, or one that now belongs to someone else.
bool bridge_owner_alive(const BridgeEndpoint& endpoint);

// Removes a file left by an instance that is gone (called at start, before the bridge runs).
void remove_stale_bridge_file(const std::filesystem::path& file);

// 32 random bytes as 64 lowercase hexadecimal digits.
std::string new_bridge_token();

}  // namespace vv::shell
