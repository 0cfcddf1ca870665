// Opening an artifact of a session: `get_artifact_preview` classifies it, reads a bounded part
// of its text and, for an HTML page, makes a preview grant; `save_artifact_copy` copies a
// local artifact to a place the user chose.
//
// An artifact is named by a URI text: an http(s) address, a "file://" URI or a plain path.
// Paths a tool result names are candidates like any other: unless the session (or else the
// settings) allows outside access, a local artifact must lie within the session's workspace
// (canonical paths, no file with a second hard link). The settings lock and the database lock
// are taken one after the other for the session's context and released before any file is
// touched; file work runs on the blocking pool. Failures are plain texts shown unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "chat/preview_grants.hpp"
#include "state/app_state.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::chat {

struct ArtifactPreview {
  std::string kind;  // "image", "text", "code", "html", "pdf", "external"
  std::string uri;   // the remote address as given, or the canonical local path
  std::optional<std::string> content;
  std::optional<std::string> media_type;
  bool truncated = false;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> preview_url;       // html only
  std::optional<std::string> preview_base_url;  // html only: up to and including the last "/"
  bool is_outside_workspace = false;
};
// Keys in declared order; absent texts are null.
VV_JSON_RECORD(ArtifactPreview);

// Bytes of text a preview answers at most; one more is read to tell whether there is more.
inline constexpr std::size_t kPreviewTextBytes = 1u << 20;

// A local path, or absent for a remote (http/https) artifact; fails with
// "成果路径编码无效：" + the reason for a "file://" URI that does not decode.
[[nodiscard]] ChatResult<std::optional<std::filesystem::path>> parse_artifact_uri(
    std::string_view uri);

struct ArtifactMediaKind {
  std::string_view kind;
  std::optional<std::string_view> media_type;
};
// By the file name's extension (ASCII lower-cased; none, or one longer than 8, is unknown).
ArtifactMediaKind artifact_media_kind(const std::filesystem::path& path);

struct ArtifactAccess {
  std::string workspace;  // trimmed; may be empty
  bool allow_outside = false;
  bool allow_directory = false;
  bool allow_network = false;  // for the grant of an HTML page
};

// The preview of `uri` under `access`; an HTML page gets a grant in `grants`. Blocking file
// work on the calling thread.
[[nodiscard]] ChatResult<ArtifactPreview> resolve_artifact_preview(PreviewGrantStore& grants,
                                                                   std::string_view uri,
                                                                   const ArtifactAccess& access);

[[nodiscard]] async::Task<ChatResult<ArtifactPreview>> get_artifact_preview(
    std::shared_ptr<state::AppState> state, std::string session_id, std::string uri,
    std::optional<bool> allow_network, std::optional<bool> allow_directory);

// The number of bytes copied. The artifact passes every check of a preview first; an
// existing file at `destination` is replaced.
[[nodiscard]] async::Task<ChatResult<std::uint64_t>> save_artifact_copy(
    std::shared_ptr<state::AppState> state, std::string session_id, std::string uri,
    std::string destination);

}  // namespace vv::chat
