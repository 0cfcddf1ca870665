// Registered attachments: a local file checked (display name, workspace, kind, size), hashed
// and described by a small record under the id the relay issued, so a phone can fetch it and
// the desktop can open it again only while it is still that file.
//
// Records live in "<application data folder>/mobile_attachments/<id>.json" (compact JSON, at most
// 16 KiB), written through a temporary sibling and a rename and never deleted here. Every call does
// blocking file work: run it on the blocking pool. No locks.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mobile_bridge/mobile_bridge_error.hpp"
#include "platform/unique_fd.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::mobile_bridge {

inline constexpr std::uint64_t kMaxAttachmentBytes = 200ull * 1024 * 1024;

struct PreparedAttachment {
  std::string path;  // canonical absolute path
  std::string name;  // trimmed display name
  std::string mime_type;
  std::uint64_t size = 0;
  std::string sha256;             // 64 lowercase hexadecimal digits
  std::uint64_t modified_ns = 0;  // last modification, nanoseconds since the Unix epoch

  bool operator==(const PreparedAttachment&) const = default;
};
VV_JSON_RECORD(PreparedAttachment);

// The id in its 36-character lowercase hyphenated form, when it is a UUID in one of the
// accepted forms (see `validate_bridge_identifier`).
[[nodiscard]] std::optional<std::string> canonical_attachment_id(std::string_view text);

// A display name that, once trimmed of Unicode white space, is well-formed UTF-8, not empty,
// at most 120 characters, and free of "/", ":", "\" and control characters (C0, DEL, C1).
// `prepare_attachment` also refuses "." and "..".
bool is_shareable_display_name(std::string_view display_name);

// The MIME type for the file name's extension (lower-cased); "application/octet-stream" for
// none or one not listed.
std::string attachment_mime_type(const std::filesystem::path& path);

// A file's modification time in nanoseconds since the epoch; nothing for a time before it or
// past what 64 bits hold.
std::optional<std::uint64_t> modified_ns_of(const struct stat& st);

// The canonical folder attachments must lie in: "/" with `skip_workspace_check`, else the
// workspace root ("Workspace is unavailable" when it cannot be resolved).
[[nodiscard]] std::expected<std::filesystem::path, MobileBridgeError> attachment_root(
    const std::string& workspace_root, bool skip_workspace_check);

// Opens the canonical `path` for reading below the canonical folder `root`, following no link
// on any component, so a folder swapped for a link since the path was checked leads nowhere.
// Fails with the errno (EXDEV when the path does not lie in the root, ELOOP for a link).
[[nodiscard]] std::expected<platform::UniqueFd, int> open_attachment_file(
    const std::filesystem::path& root, const std::filesystem::path& path);

// Checks and hashes the file. The hash is taken from a descriptor opened below the root
// without following any link, whose device and inode are those of the canonical path. With
// `skip_workspace_check` the root is ignored; otherwise the file must lie inside it (compared by
// components).
[[nodiscard]] std::expected<PreparedAttachment, MobileBridgeError> prepare_attachment(
    const std::string& path, const std::string& display_name, const std::string& workspace_root,
    bool skip_workspace_check);

// Writes or replaces the record of `attachment_id` (any accepted form).
[[nodiscard]] std::expected<void, MobileBridgeError> save_prepared_attachment(
    const std::filesystem::path& data_dir, std::string_view attachment_id,
    const PreparedAttachment& attachment);

// Reads and validates the record of `attachment_id` (any accepted form).
[[nodiscard]] std::expected<PreparedAttachment, MobileBridgeError> load_prepared_attachment(
    const std::filesystem::path& data_dir, std::string_view attachment_id);

// The application data folder, the one that holds config.json and that the agent runtime's MCP
// host is told as TORMALIND_APP_DATA_DIR: home of "mobile_attachments" and
// "mobile_share_requests".
std::filesystem::path mobile_data_folder();

// Moves the attachment records that an earlier version kept in `old_dir` into `data_dir`,
// once, at start. A record already in `data_dir` wins; what cannot be moved is logged and
// stays. Answers the number moved.
std::size_t adopt_old_attachment_records(const std::filesystem::path& old_dir,
                                         const std::filesystem::path& data_dir);

}  // namespace vv::mobile_bridge
