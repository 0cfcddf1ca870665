// Finding the artifacts of a turn: files a tool result describes, and user-facing files that
// appeared or changed in the workspace while the turn ran.
//
// The tool-result search and the task-item search are pure. The workspace snapshot reads
// directory listings only (never file contents), bounded to 8 levels and 4096 recorded files,
// skipping links and dependency and tool folders; it runs on the caller's thread (call it on
// the blocking pool). Nothing here fails: what cannot be read is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vv::codex_runtime {

// One artifact to store, named after the `session_artifacts` columns it fills.
struct ArtifactCandidate {
  std::string name;
  std::string artifact_type;
  std::string uri;
  std::string content_summary;
  std::optional<std::string> metadata_json;
  bool operator==(const ArtifactCandidate&) const = default;
};

struct FileStamp {
  std::uint64_t size = 0;
  // Last-write time as (seconds, nanoseconds) since the epoch, when it could be read; kept in
  // two parts so that no file time, however far off, overflows.
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;
  bool operator==(const FileStamp&) const = default;
};

// Full path text to stamp.
using WorkspaceSnapshot = std::unordered_map<std::string, FileStamp>;

inline constexpr std::size_t kSnapshotFileLimit = 4096;
inline constexpr int kSnapshotDepthLimit = 8;

// "text", "html", "pdf", "document", "presentation", "spreadsheet", "image", "audio",
// "video" by the final component's extension; "file" for anything else.
std::string artifact_kind_for_path(std::string_view path);

// Appends the candidates described anywhere inside `value` (texts holding JSON included).
void artifact_from_tool_result(const nlohmann::json& value, std::vector<ArtifactCandidate>& out);

// The user-facing files of the workspace (those whose kind is not "file"); empty when the
// folder does not resolve.
WorkspaceSnapshot snapshot_workspace_files(const std::filesystem::path& workspace);

// The files of `end` that `start` lacks or that differ in size or last-write time.
std::vector<ArtifactCandidate> discovered_file_artifacts(WorkspaceSnapshot end,
                                                         const WorkspaceSnapshot& start);

// The id of the first task item (an object with `ownerId`, `title` and `status`) inside
// `value`, when it is a string.
std::optional<std::string> find_task_item_id(const nlohmann::json& value);

}  // namespace vv::codex_runtime
