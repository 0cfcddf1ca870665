/*
 * Finds files a turn produced, in two ways. artifact_from_tool_result walks a tool's JSON result,
 * parsing strings that hold JSON, and turns artifact-like objects into ArtifactCandidates.
 * snapshot_workspace_files records the size and modification time of recognised files, so
 * discovered_file_artifacts can compare a snapshot from the end of the turn with one from its
 * start and report new or changed files. File kinds come from a fixed extension table or from
 * media types. find_task_item_id uses the same recursive walk to find a task item's id.
 */
#include "codex_runtime/artifacts.hpp"

#include <sys/stat.h>

#include <array>

#include "util/utf8.hpp"

namespace vv::codex_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolSummary = "由 Tormalind MCP Host 生成并验证";
constexpr std::string_view kToolFallbackName = "Tormalind 产物";
constexpr std::string_view kDiscoveredSummary = "本轮任务在工作区中生成或更新";
constexpr std::string_view kDiscoveredFallbackName = "Velmora Vido 成果";

// Directories with these exact names are skipped at every depth of the scan.
constexpr std::array<std::string_view, 7> kSkippedFolders = {
    ".git", "venv", ".venv", "target", ".tormalind", "__pycache__", "node_modules"};

struct KindRow {
  std::string_view extension;
  std::string_view kind;
};
// Extensions are compared lower-cased. An extension not listed gives "file", and the workspace
// scan leaves such files out.
constexpr KindRow kKinds[] = {
    {"md", "text"},          {"markdown", "text"},     {"txt", "text"},
    {"json", "text"},        {"xml", "text"},          {"htm", "html"},
    {"html", "html"},        {"pdf", "pdf"},           {"doc", "document"},
    {"docx", "document"},    {"odt", "document"},      {"rtf", "document"},
    {"ppt", "presentation"}, {"pptx", "presentation"}, {"odp", "presentation"},
    {"xls", "spreadsheet"},  {"xlsx", "spreadsheet"},  {"ods", "spreadsheet"},
    {"csv", "spreadsheet"},  {"png", "image"},         {"jpg", "image"},
    {"jpeg", "image"},       {"gif", "image"},         {"bmp", "image"},
    {"svg", "image"},        {"webp", "image"},        {"mp3", "audio"},
    {"wav", "audio"},        {"m4a", "audio"},         {"ogg", "audio"},
    {"mp4", "video"},        {"mov", "video"},         {"webm", "video"},
};

// Trailing slashes are dropped before taking the text after the last slash. For example, "a/b/"
// gives "b", "name" gives "name", and "/" gives an empty view.
std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Returns the first key present in the given order, whatever its type. So a non-string "localPath"
// hides a valid "uri" after it.
const nlohmann::json* first_present(const nlohmann::json& object,
                                    std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

// An absent, non-string or unlisted media type gives "file". Only the image, audio and video
// families match by prefix.
std::string kind_of_media_type(const nlohmann::json* media) {
  if (media == nullptr || !media->is_string()) return "file";
  const auto& m = media->get_ref<const std::string&>();
  if (m.size() > 5) {
    if (m.starts_with("image/")) return "image";
    if (m.starts_with("audio/")) return "audio";
    if (m.starts_with("video/")) return "video";
  }
  if (m == "application/pdf") return "pdf";
  if (m == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet") {
    return "spreadsheet";
  }
  if (m == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") {
    return "document";
  }
  if (m == "application/vnd.openxmlformats-officedocument.presentationml.presentation") {
    return "presentation";
  }
  return "file";
}

void candidate_of_object(const nlohmann::json& object, std::vector<ArtifactCandidate>& out) {
  const nlohmann::json* path_value = first_present(object, {"localPath", "uri", "path"});
  if (path_value == nullptr || !path_value->is_string()) return;
  const std::string path(utf8::trim_white_space(path_value->get_ref<const std::string&>()));
  if (path.empty()) return;
  const auto type = object.find("type");
  // An object counts only if it has a resource_link type, a declared artifact type, or a localPath
  // key. A bare "path" or "uri" is not enough.
  const bool described = (type != object.end() && *type == "resource_link") ||
                         object.contains("artifactType") || object.contains("artifact_type") ||
                         object.contains("localPath");
  if (!described) return;

  ArtifactCandidate c;
  // The name is a trimmed, non-empty name or fileName. Otherwise it is the path's last component
  // if that is valid UTF-8, and otherwise a fixed fallback.
  const nlohmann::json* name = first_present(object, {"name", "fileName"});
  if (name != nullptr && name->is_string() &&
      !utf8::trim_white_space(name->get_ref<const std::string&>()).empty()) {
    c.name = std::string(utf8::trim_white_space(name->get_ref<const std::string&>()));
  } else if (utf8::is_valid(final_component(path))) {
    c.name = std::string(final_component(path));
  }
  const nlohmann::json* declared = first_present(object, {"artifactType", "artifact_type"});
  c.artifact_type = declared != nullptr && declared->is_string()
                        ? declared->get<std::string>()
                        : kind_of_media_type(first_present(object, {"mediaType", "mimeType"}));
  c.uri = path;
  c.content_summary = std::string(kToolSummary);
  // The replace handler swaps invalid UTF-8 during the dump instead of throwing.
  c.metadata_json = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (c.name.empty()) c.name = std::string(kToolFallbackName);
  out.push_back(std::move(c));
}

std::optional<std::pair<std::int64_t, std::int64_t>> modified_of(const fs::path& path) {
  struct stat st {};
  // lstat reads the entry itself, not a link target. If it fails, the stamp holds no time rather
  // than dropping the file.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void scan(const fs::path& folder, int depth, WorkspaceSnapshot& out) {
  // The root is depth 0. Once the file limit is reached, this call and every enclosing call stop
  // adding entries.
  if (depth > kSnapshotDepthLimit || out.size() >= kSnapshotFileLimit) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // An error while advancing ends the scan of this folder only; entries already recorded stay.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || out.size() >= kSnapshotFileLimit) return;
    const fs::path& path = it->path();
    std::error_code sec;
    const auto status = it->symlink_status(sec);
    // Symlinks are neither recorded nor followed, so the walk stays on real entries under the
    // canonical root.
    if (sec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      const std::string name = path.filename().string();
      bool skipped = false;
      for (auto s : kSkippedFolders) skipped = skipped || name == s;
      if (!skipped) scan(path, depth + 1, out);
      continue;
    }
    const std::string text = path.string();
    if (artifact_kind_for_path(text) == "file") continue;
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    // A failed size read records 0 instead of skipping the file.
    out[text] = FileStamp{size_ec ? 0 : static_cast<std::uint64_t>(size), modified_of(path)};
  }
}

}  // namespace

std::string artifact_kind_for_path(std::string_view path) {
  const std::string_view name = final_component(path);
  if (!utf8::is_valid(name)) return "file";
  const auto dot = name.rfind('.');
  // A leading dot, as in ".env", is not taken as an extension.
  if (dot == std::string_view::npos || dot == 0) return "file";
  std::string extension(name.substr(dot + 1));
  for (auto& ch : extension) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const auto& row : kKinds) {
    if (row.extension == extension) return std::string(row.kind);
  }
  return "file";
}

void artifact_from_tool_result(const nlohmann::json& value, std::vector<ArtifactCandidate>& out) {
  if (value.is_string()) {
    nlohmann::json parsed =
        nlohmann::json::parse(value.get_ref<const std::string&>(), nullptr, false);
    // A string that is not JSON is ignored. Parsed text is walked like any other value.
    if (!parsed.is_discarded()) artifact_from_tool_result(parsed, out);
    return;
  }
  if (value.is_array()) {
    for (const auto& element : value) artifact_from_tool_result(element, out);
    return;
  }
  if (!value.is_object()) return;
  candidate_of_object(value, out);
  // The object's own members are walked as well, so nested objects can each add a candidate.
  for (const auto& [key, member] : value.items()) artifact_from_tool_result(member, out);
}

WorkspaceSnapshot snapshot_workspace_files(const fs::path& workspace) {
  WorkspaceSnapshot out;
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  // If the workspace cannot be resolved, the snapshot is empty. An empty start snapshot makes
  // every file at the end count as new.
  if (ec) return out;
  scan(root, 0, out);
  return out;
}

std::vector<ArtifactCandidate> discovered_file_artifacts(WorkspaceSnapshot end,
                                                         const WorkspaceSnapshot& start) {
  std::vector<ArtifactCandidate> out;
  for (auto& [path, stamp] : end) {
    auto before = start.find(path);
    // An entry is unchanged only if both size and modification time match. Files missing from the
    // end snapshot are not reported.
    if (before != start.end() && before->second == stamp) continue;
    ArtifactCandidate c;
    const std::string_view name = final_component(path);
    c.name = utf8::is_valid(name) ? std::string(name) : std::string(kDiscoveredFallbackName);
    c.artifact_type = artifact_kind_for_path(path);
    c.uri = path;
    c.content_summary = std::string(kDiscoveredSummary);
    c.metadata_json = nlohmann::json{{"discovered", true}, {"sizeBytes", stamp.size}}.dump();
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> find_task_item_id(const nlohmann::json& value) {
  if (value.is_string()) {
    nlohmann::json parsed =
        nlohmann::json::parse(value.get_ref<const std::string&>(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return find_task_item_id(parsed);
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto id = find_task_item_id(element)) return id;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // A task item is any object with ownerId, title and status. If its id is missing or not a
  // string, the search ends with nothing instead of looking deeper.
  if (value.contains("ownerId") && value.contains("title") && value.contains("status")) {
    auto id = value.find("id");
    if (id != value.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
  }
  for (const auto& [key, member] : value.items()) {
    if (auto id = find_task_item_id(member)) return id;
  }
  return std::nullopt;
}

}  // namespace vv::codex_runtime
