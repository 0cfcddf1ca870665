// Opening, on the desktop, the local file behind a registered attachment, only while it is
// still exactly the registered file (path, size, modification time and content hash).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "async/task.hpp"
#include "mobile_bridge/mobile_bridge_error.hpp"

namespace vv::mobile_bridge {

// The record's path when its file still matches the record (re-hashed); blocking.
[[nodiscard]] std::expected<std::string, MobileBridgeError> resolve_attachment_for_open(
    const std::filesystem::path& data_dir, const std::string& attachment_id);

// Body of `mobile_attachment_open`: the file work and the opener run on the blocking pool. No
// relay identity or call.
[[nodiscard]] async::Task<std::expected<void, MobileBridgeError>> mobile_attachment_open(
    std::string attachment_id);

}  // namespace vv::mobile_bridge
