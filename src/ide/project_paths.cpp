/*
 * Implements the IDE path and text helpers on POSIX stat and std::filesystem. path_inside_project
 * first rejects lexically, then compares resolved path components.
 */
#include "ide/project_paths.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "util/utf8.hpp"

namespace vv::ide {

namespace fs = std::filesystem;

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string join_path_text(std::string_view folder, std::string_view name) {
  // E.g. ("src", "a.rs") and ("src/", "a.rs") both give "src/a.rs", and ("", "a.rs") gives "a.rs".
  if (name.starts_with('/') || folder.empty()) return std::string(name);
  std::string out(folder);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A "\r" is dropped only when a newline follows it, so a lone "\r" at the very end stays in
    // the last line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> path_inside_project(const std::string& project_dir,
                                               const std::string& relative) {
  const fs::path rel(relative);
  // The lexical check runs before any file-system access.
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  // canonical needs the project folder to exist. weakly_canonical below allows a missing tail, so
  // a file not yet created can still pass.
  const fs::path root = fs::canonical(project_dir, ec);
  if (ec) return std::nullopt;
  const fs::path full = fs::path(project_dir) / rel;
  const fs::path resolved = fs::weakly_canonical(full, ec);
  if (ec) return std::nullopt;
  auto r = root.begin();
  auto p = resolved.begin();
  // Compares whole components: root "/w/app" against "/w/app2/x" fails at "app" versus "app2", so
  // a sibling sharing a name prefix is rejected.
  for (; r != root.end(); ++r, ++p) {
    if (p == resolved.end() || *p != *r) return std::nullopt;
  }
  // The joined path is returned, not the resolved one.
  return full.string();
}

std::optional<std::string> read_utf8_file(const std::string& path) {
  auto text = platform::read_file(path);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

std::string system_error_text(int error_number) {
  return platform::os_error_text(error_number);
}

}  // namespace vv::ide
