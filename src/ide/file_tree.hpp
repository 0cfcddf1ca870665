// The project file tree of the IDE explorer (`ide_list_files`).
//
// The walk reads the disk afresh on every call, to a bounded depth, leaving out well-known
// tool and dependency folders and entries hidden by the simple rules of the project's
// top-level ".gitignore". Symbolic links are listed but never entered, so the walk cannot
// leave the project folder or loop. Blocking file-system calls; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ide/ide_error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::ide {

struct FileTreeNode {
  std::string name;
  std::string path;  // relative to the project folder, "/" separated
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified;  // local RFC 3339 time with a numeric offset
  std::optional<std::vector<FileTreeNode>> children;
};
VV_JSON_RECORD(FileTreeNode);

inline constexpr std::uint64_t kDefaultTreeDepth = 10;

// A line of ".gitignore" that is a rule: not blank once trimmed and not starting with "#".
bool gitignore_line_is_rule(std::string_view line);
// The rules of the project's top-level ".gitignore" (none when it cannot be read as UTF-8).
std::vector<std::string> read_gitignore_rules(const std::string& project_dir);
// Whether a rule hides an entry of this name whose full path text is `full_path`.
bool ignore_rule_matches(std::string_view rule, std::string_view name, std::string_view full_path);

// The local last-write time as RFC 3339 text with the local numeric offset.
std::optional<std::string> local_time_text(std::int64_t seconds, std::int64_t nanos);

// Folders first, then by the Unicode lower-case form of the name; stable; recursive.
void sort_file_tree(std::vector<FileTreeNode>& nodes);

// The sorted tree below `project_dir`. Fails only when the folder cannot be found.
[[nodiscard]] std::expected<std::vector<FileTreeNode>, IdeError> list_files(
    const std::string& project_dir, std::optional<std::uint64_t> depth);

}  // namespace vv::ide
