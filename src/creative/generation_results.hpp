// Showing and keeping a generation result: an image or audio result fetched (reading stops at
// a size limit per kind) and answered as an inline data address, and any result downloaded
// into the file the user chose. Both accept only https and inline media addresses and send no
// credentials. A save streams into a temporary file beside the target (platform's
// `AtomicFileWriter`) and renames it over the target once complete, so a failed save leaves
// the old target as it was.
// Callable from any runtime task; file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "async/task.hpp"
#include "creative/creative_error.hpp"
#include "net/http_client.hpp"

namespace vv::creative {

inline constexpr uint64_t kImagePreviewLimit = 16ull * 1024 * 1024;
inline constexpr uint64_t kMusicPreviewLimit = 32ull * 1024 * 1024;
inline constexpr uint64_t kSaveLimit = 256ull * 1024 * 1024;

// The longest Base64 text an inline address of `limit` bytes may carry: limit * 4 / 3 + 4.
constexpr uint64_t base64_text_limit(uint64_t limit) {
  return limit * 4 / 3 + 4;
}

[[nodiscard]] async::Task<CreativeResult<nlohmann::json>> melvik_preview_result(
    std::shared_ptr<net::HttpClient> http, std::string result_url, std::string kind);
[[nodiscard]] async::Task<CreativeResult<nlohmann::json>> melvik_save_result(
    std::shared_ptr<net::HttpClient> http, std::string result_url, std::string target_path);

}  // namespace vv::creative
