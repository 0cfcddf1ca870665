/*
 * Builds the explorer's file tree. `list_files` checks that the folder exists, reads the top-level
 * ".gitignore" rules, walks folders depth-first with `walk_file_tree` up to the depth limit, then
 * sorts the whole result recursively. One `Walk` carries the limit, a reference to the rules and a
 * single `ModifiedTimes` cache for the whole walk, so entries written in the same second reuse one
 * calendar lookup. Entries are examined without following links, so only real folders are
 * descended into.
 */
#include "ide/file_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <iterator>

#include "ide/project_paths.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::ide {

VV_JSON_SCHEMA(FileTreeNode, "FileTreeNode", json::field("name", &FileTreeNode::name),
               json::field("path", &FileTreeNode::path),
               json::field("is_dir", &FileTreeNode::is_dir),
               json::field("size", &FileTreeNode::size),
               json::field("modified", &FileTreeNode::modified),
               json::field("children", &FileTreeNode::children))

namespace {

// ".250", ".000001" or ".123456789": the shortest of milliseconds, microseconds and
// nanoseconds that is exact; nothing for a whole second.
void append_fraction(std::string& out, std::int64_t nanos) {
  if (nanos == 0) return;
  char frac[32];  // room for any long long, which the compiler cannot rule out
  // Picks the shortest exact unit: 250000000 ns divides by 1000000 and gives ".250", 1000 ns gives
  // ".000001", and 123456789 ns keeps all nine digits.
  if (nanos % 1'000'000 == 0) {
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
  } else if (nanos % 1'000 == 0) {
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
  } else {
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  }
  out += frac;
}

// Tool, dependency and build folders the explorer never shows, whatever ".gitignore" says.
constexpr std::array<std::string_view, 9> kSkippedNames = {
    ".git",  "node_modules", "__pycache__", ".zir-worktrees", "target",
    ".next", ".nuxt",        "dist",        ".DS_Store"};

bool is_skipped_name(std::string_view name) {
  return std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

// The local time texts of one listing: files written in the same second (a checkout, an
// unpacked archive) share everything but the fraction, so the calendar is consulted once per
// second, not once per file.
class ModifiedTimes {
 public:
  // Only a change of second triggers a new calendar lookup; a second file from the same second
  // just gets its own fraction added.
  std::optional<std::string> text(std::int64_t seconds, std::int64_t nanos) {
    if (!known_ || seconds != seconds_) {
      auto whole = local_time_text(seconds, 0);
      if (!whole) return std::nullopt;
      // The text without fraction is the date and time, then the offset ("+hh:mm").
      constexpr std::size_t kZone = 6;
      // The text is built with zero nanoseconds, so it has no fraction and its last six characters
      // are exactly the offset, e.g. "+05:30".
      date_ = whole->substr(0, whole->size() - kZone);
      zone_ = whole->substr(whole->size() - kZone);
      seconds_ = seconds;
      known_ = true;
    }
    std::string out;
    out.reserve(date_.size() + 10 + zone_.size());
    out += date_;
    append_fraction(out, nanos);
    out += zone_;
    return out;
  }

 private:
  bool known_ = false;
  std::int64_t seconds_ = 0;
  std::string date_;
  std::string zone_;
};

struct Walk {
  std::uint64_t limit;
  // A reference, so the rules vector must outlive the walk; `list_files` keeps it alive for the
  // call.
  const std::vector<std::string>& rules;
  ModifiedTimes times;
};

bool hidden_by_rules(const Walk& w, std::string_view name, std::string_view full) {
  for (const auto& rule : w.rules) {
    if (ignore_rule_matches(rule, name, full)) return true;
  }
  return false;
}

std::vector<FileTreeNode> walk_file_tree(Walk& w, const std::string& folder,
                                         const std::string& rel_folder, std::uint64_t level) {
  std::vector<FileTreeNode> out;
  // Level 0 is the project folder itself. A limit of 10 lists ten levels, and a limit of 0 returns
  // an empty tree.
  if (level >= w.limit) return out;
  DIR* dir = ::opendir(folder.c_str());
  // An unreadable folder is listed with empty children rather than reported as an error.
  if (dir == nullptr) return out;
  const int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    // Only the matched and shown name is repaired to valid UTF-8. Paths opened on disk are built
    // from the raw bytes, so files whose names are not UTF-8 can still be read.
    std::string name = utf8::to_valid(raw);
    if (is_skipped_name(name)) continue;
    if (!w.rules.empty() && hidden_by_rules(w, name, utf8::to_valid(join_path_text(folder, raw)))) {
      continue;
    }
    struct stat st {};
    // The entry is examined through the open folder's descriptor without following links, so a
    // link is never a folder here and is never entered. An entry that cannot be examined is left
    // out.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileTreeNode node;
    node.path = rel_folder.empty() ? name : rel_folder + "/" + name;
    node.modified = w.times.text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISDIR(st.st_mode)) {
      node.is_dir = true;
      node.children = walk_file_tree(w, join_path_text(folder, raw), node.path, level + 1);
    } else {
      // Only files carry a size; folders keep 0.
      node.size = static_cast<std::uint64_t>(st.st_size);
    }
    node.name = std::move(name);
    out.push_back(std::move(node));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

bool gitignore_line_is_rule(std::string_view line) {
  // Blankness is tested on the trimmed line but "#" on the raw one, so an indented "#" line counts
  // as a rule.
  return !utf8::trim_white_space(line).empty() && !line.starts_with('#');
}

std::vector<std::string> read_gitignore_rules(const std::string& project_dir) {
  std::vector<std::string> rules;
  const auto text = read_utf8_file(join_path_text(project_dir, ".gitignore"));
  if (!text) return rules;
  for (std::string_view line : split_lines(*text)) {
    if (gitignore_line_is_rule(line)) rules.emplace_back(utf8::trim_white_space(line));
  }
  return rules;
}

// Leading slashes are dropped, then a rule hides an entry on an exact name match, on a match
// anywhere in the full path text, on its name without trailing slashes, or by suffix after leading
// stars: "*.log" hides "a.log".
bool ignore_rule_matches(std::string_view rule, std::string_view name, std::string_view full_path) {
  std::string_view r1 = rule;
  while (r1.starts_with('/')) r1.remove_prefix(1);
  if (name == r1) return true;
  if (full_path.find(r1) != std::string_view::npos) return true;
  if (!r1.empty() && r1.ends_with('/')) {
    std::string_view r2 = r1;
    while (r2.ends_with('/')) r2.remove_suffix(1);
    if (name == r2) return true;
  }
  if (!r1.empty() && r1.starts_with('*')) {
    std::string_view r3 = r1;
    while (r3.starts_with('*')) r3.remove_prefix(1);
    if (name.ends_with(r3)) return true;
  }
  return false;
}

std::optional<std::string> local_time_text(std::int64_t seconds, std::int64_t nanos) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  char date[64];
  if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0) return std::nullopt;
  std::string out(date);
  append_fraction(out, nanos);
  // `tm_gmtoff` is seconds east of UTC. For example, -16200 gives the sign '-', 4 hours and 30
  // minutes, which prints as "-04:30".
  long offset = tm.tm_gmtoff;
  char zone[48];
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  out += zone;
  return out;
}

void sort_file_tree(std::vector<FileTreeNode>& nodes) {
  // Each lower-case key is computed once per node, not on every comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    keys.emplace_back(utf8::to_lower(nodes[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = nodes[a.second].is_dir;
    const bool db = nodes[b.second].is_dir;
    // When only one side is a folder, the folder sorts first.
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<FileTreeNode> sorted;
  sorted.reserve(nodes.size());
  for (auto& [key, i] : keys) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
  for (auto& n : nodes) {
    if (n.children) sort_file_tree(*n.children);
  }
}

std::expected<std::vector<FileTreeNode>, IdeError> list_files(const std::string& project_dir,
                                                              std::optional<std::uint64_t> depth) {
  if (!entry_exists(project_dir))
    return std::unexpected(IdeError(IdeErrorCode::kDirectoryNotFound, project_dir));
  const auto rules = read_gitignore_rules(project_dir);
  // With no depth given, the walk uses `kDefaultTreeDepth`. The rules are borrowed by reference
  // for the duration of the walk.
  Walk w{depth.value_or(kDefaultTreeDepth), rules, {}};
  auto nodes = walk_file_tree(w, project_dir, "", 0);
  sort_file_tree(nodes);
  return nodes;
}

}  // namespace vv::ide
