// The asset library commands: an allow-listed proxy of the library's JSON API, media addresses,
// the image similarity query with a local picture, and the download of an asset into the
// workspace's "watch-library" folder. Bodies of asynchronous front-end commands.
//
// The front end never sees the library cookie: every command logs in (or reuses the cached
// login) through the library client. The download holds no lock while it runs, writes each
// received piece before reading the next, and removes its partial file on any failure.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_error.hpp"
#include "account/account_records.hpp"
#include "account/account_state.hpp"
#include "async/task.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::account {

inline constexpr uint64_t kImageQueryMaxBytes = 8388608;
inline constexpr uint64_t kLibraryDownloadMaxBytes = 21474836480ULL;

// One allowed library operation.
struct LibraryResource {
  std::string_view name;
  std::string_view method;
  std::string_view path;
  bool takes_id;
};
// The allowed operation of that exact name, if any.
const LibraryResource* find_library_resource(std::string_view name);
// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_library_id(std::string_view id);

[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> watch_library_request(
    std::shared_ptr<AccountState> account, LibraryRequest request);
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> watch_library_media(
    std::shared_ptr<AccountState> account, uint64_t asset_id, std::string kind);
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> watch_library_image_query(
    std::shared_ptr<AccountState> account, std::string file_path);
// Downloads into `workspace_root` (the configured one; a given one must resolve to it).
[[nodiscard]] async::Task<std::expected<nlohmann::json, AccountError>> watch_library_prepare_asset(
    std::shared_ptr<AccountState> account, std::shared_ptr<state::AppState> app, uint64_t asset_id,
    std::optional<std::string> workspace_root);

}  // namespace vv::account
