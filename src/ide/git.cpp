#include "ide/git.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "ide/child_run.hpp"
#include "ide/project_paths.hpp"
#include "platform/runtime_tools.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::ide {

VV_JSON_SCHEMA(GitFileStatus, "GitFileStatus", json::field("path", &GitFileStatus::path),
               json::field("status", &GitFileStatus::status),
               json::field("staged", &GitFileStatus::staged))
VV_JSON_SCHEMA(GitDiffHunk, "GitDiffHunk", json::field("old_start", &GitDiffHunk::old_start),
               json::field("old_lines", &GitDiffHunk::old_lines),
               json::field("new_start", &GitDiffHunk::new_start),
               json::field("new_lines", &GitDiffHunk::new_lines),
               json::field("content", &GitDiffHunk::content))
VV_JSON_SCHEMA(GitDiffResult, "GitDiffResult", json::field("path", &GitDiffResult::path),
               json::field("original", &GitDiffResult::original),
               json::field("modified", &GitDiffResult::modified),
               json::field("hunks", &GitDiffResult::hunks))
VV_JSON_SCHEMA(GitBranchInfo, "GitBranchInfo", json::field("name", &GitBranchInfo::name),
               json::field("is_current", &GitBranchInfo::is_current),
               json::field("is_zir", &GitBranchInfo::is_zir),
               json::field("last_commit", &GitBranchInfo::last_commit),
               json::field("last_commit_time", &GitBranchInfo::last_commit_time))

namespace {

std::string status_label(char letter) {
  switch (letter) {
    case 'A':
      return "added";
    case 'C':
      return "copied";
    case 'D':
      return "deleted";
    case 'M':
      return "modified";
    case 'R':
      return "renamed";
    case 'T':
      return "type_changed";
    default:
      return "unknown";
  }
}

std::string trim_ascii(std::string_view s) {
  return std::string(utf8::trim_white_space(s));
}

bool has_git_entry(const std::string& project_dir) {
  return entry_exists(join_path_text(project_dir, ".git"));
}

// A revision or branch text that git would read as an option.
std::optional<std::string> refuse_option(const std::string& value, std::string_view what) {
  if (!value.starts_with('-')) return std::nullopt;
  return "git error: invalid " + std::string(what) + " '" + value + "'";
}

std::uint64_t read_count(std::string_view piece, std::uint64_t fallback) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return fallback;
  return v;
}

void read_range(std::string_view token, std::uint64_t& start, std::uint64_t& count) {
  while (token.starts_with('-')) token.remove_prefix(1);
  while (token.starts_with('+')) token.remove_prefix(1);
  auto comma = token.find(',');
  start = read_count(token.substr(0, comma), 0);
  if (comma == std::string_view::npos) {
    count = 1;
    return;
  }
  std::string_view rest = token.substr(comma + 1);
  count = read_count(rest.substr(0, rest.find(',')), 1);
}

std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

IdeError prefixed(IdeErrorCode code, std::string runner_error) {
  return IdeError(code, std::move(runner_error));
}

std::vector<std::string> words(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

// Argument lists are built outside the coroutines: g++ 12 rejects braced lists inside one.
// A nested repository's own work tree is never looked into: its git would run the programs
// of its own configuration, which the listing below never sees. Only the commit a gitlink
// records is compared, read in-process.
std::vector<std::string> status_args() {
  return words({"status", "--porcelain=v1", "-uall", "--ignore-submodules=dirty"});
}
std::vector<std::string> add_all_args() {
  return words({"add", "-A"});
}
std::vector<std::string> reset_all_args() {
  return words({"reset", "HEAD", "--"});
}
std::vector<std::string> staged_probe_args() {
  return words({"diff", "--cached", "--quiet"});
}
std::vector<std::string> commit_args() {
  return words({"commit", "-F", "-"});
}
std::vector<std::string> branch_list_args() {
  return words({"for-each-ref", "--format=%(refname:short)|%(HEAD)|%(subject)|%(creatordate:iso)",
                "refs/heads/"});
}

// A configuration setting given to git for one call.
using GitSetting = std::pair<std::string, std::string>;

// Settings of every call: a repository's configuration could otherwise start a file-system
// monitor or hooks. None of our calls needs a transport (see git_command), a signature check
// (the signing program) or a recursion into a nested repository, whose own configuration we
// have not looked at.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSafeSettings = {{
    {"core.fsmonitor", "false"},
    {"core.hooksPath", "/dev/null"},
    {"protocol.allow", "never"},
    {"diff.submodule", "short"},
    {"submodule.recurse", "false"},
    {"status.submoduleSummary", "false"},
    {"log.showSignature", "false"},
}};

// Subcommands that may print a diff: they run no external diff and no textconv driver, of
// whatever scope, and look at a nested repository's commit only, never into its work tree
// (see status_args). A gitlink path makes even `show <ref>:<path>` print a commit's diff.
constexpr std::array<std::string_view, 3> kDiffingCommands = {"diff", "show", "log"};

// Lists the program settings that the repository's own configuration may not use, and
// whether commits are signed.
std::vector<std::string> repository_programs_args() {
  return words({"config", "-z", "--show-scope", "--get-regexp",
                "^(filter\\..+\\.(clean|smudge|process)|gpg\\.(.+\\.)?program|"
                "gpg\\.ssh\\.defaultkeycommand|commit\\.gpgsign)$"});
}

struct ConfigEntry {
  std::string_view scope;
  std::string_view key;
  std::string_view value;
  bool has_value = false;  // "key" alone in a file means true for a boolean
};

// Git's reading of a boolean setting; a text it would refuse counts as false.
bool config_true(const ConfigEntry& e) {
  if (!e.has_value) return true;
  const std::string v = utf8::ascii_lower(std::string(utf8::trim_white_space(e.value)));
  if (v == "true" || v == "yes" || v == "on") return true;
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size() && n != 0;
}

// Entries of `git config -z --show-scope --get-regexp`: scope NUL key [LF value] NUL.
std::vector<ConfigEntry> parse_config_listing(std::string_view listing) {
  std::vector<std::string_view> fields;
  for (std::size_t end; (end = listing.find('\0')) != std::string_view::npos;) {
    fields.push_back(listing.substr(0, end));
    listing.remove_prefix(end + 1);
  }
  std::vector<ConfigEntry> entries;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    ConfigEntry e{fields[i], fields[i + 1], {}};
    if (auto lf = e.key.find('\n'); lf != std::string_view::npos) {
      e.value = e.key.substr(lf + 1);
      e.key = e.key.substr(0, lf);
      e.has_value = true;
    }
    entries.push_back(e);
  }
  return entries;
}

bool from_repository(std::string_view scope) {
  return scope == "local" || scope == "worktree";
}

// Adds a blank override for every program setting of the listing that comes from the
// repository itself. A blanked filter is also made optional, or git would fail every file it
// is attached to. For a call that writes through the filters, a repository filter program is
// refused instead (the runner error), unless the user's own configuration sets the same; so
// is a repository signing program for a signed commit, whose blanked program git could not
// run.
std::optional<std::string> turn_off_repository_programs(std::string_view listing,
                                                        GitFilters filters, bool committing,
                                                        std::vector<GitSetting>& settings) {
  const std::vector<ConfigEntry> entries = parse_config_listing(listing);
  bool signing = false;  // the last value wins, as in git
  for (const ConfigEntry& e : entries) {
    if (e.key == "commit.gpgsign") signing = config_true(e);
  }
  for (const ConfigEntry& e : entries) {
    if (!from_repository(e.scope) || e.key == "commit.gpgsign") continue;
    const std::string name(e.key);
    const bool filter = name.starts_with("filter.");
    if ((filter && filters == GitFilters::kOn) || (!filter && signing && committing)) {
      if (utf8::trim_white_space(e.value).empty()) continue;
      const bool users_own = std::ranges::any_of(entries, [&](const ConfigEntry& o) {
        return !from_repository(o.scope) && o.key == e.key && o.value == e.value;
      });
      if (users_own) continue;
      const std::string what = filter ? "filter" : "signing program";
      return "git error: the repository's own " + what + " " + name + " would run '" +
             utf8::to_valid(e.value) + "'; set the same " + what +
             " in your global git configuration to allow it";
    }
    if (filter) settings.emplace_back(name.substr(0, name.rfind('.')) + ".required", "false");
    settings.emplace_back(name, "");
  }
  return std::nullopt;
}

// The one git command line. Our settings travel in git's GIT_CONFIG_* variables (after any the
// program inherited): they take any key, driver names holding "=" included, and reach the git
// processes git itself starts.
platform::ProcessCommand git_command(const GitContext& git, const std::vector<GitSetting>& settings,
                                     std::vector<std::string> args) {
  platform::ProcessCommand command = platform::helper_command("git");
  command.args.reserve(args.size() + 3);
  command.args.emplace_back("--no-pager");
  for (auto& a : args) {
    const bool diffing = command.args.size() == 1 &&
                         std::ranges::find(kDiffingCommands, a) != kDiffingCommands.end();
    command.args.push_back(std::move(a));
    if (diffing) {
      command.args.emplace_back("--no-ext-diff");
      command.args.emplace_back("--no-textconv");
      command.args.emplace_back("--ignore-submodules=dirty");
    }
  }
  command.cwd = git.project_dir;
  std::size_t base = 0;
  if (const char* inherited = std::getenv("GIT_CONFIG_COUNT")) {
    const std::string_view text(inherited);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), base);
    if (ec != std::errc() || end != text.data() + text.size()) base = 0;
  }
  for (std::size_t i = 0; i < settings.size(); ++i) {
    command.env["GIT_CONFIG_KEY_" + std::to_string(base + i)] = settings[i].first;
    command.env["GIT_CONFIG_VALUE_" + std::to_string(base + i)] = settings[i].second;
  }
  command.env["GIT_CONFIG_COUNT"] = std::to_string(base + settings.size());
  // No call fetches: a partial clone's lazy fetch of a missing object would start the
  // transport its configuration names (an ext:: command, an upload-pack program, ssh), and a
  // repository's own protocol.<name>.allow outranks our protocol.allow. An empty list of
  // allowed protocols outranks every setting; newer gits also skip the lazy fetch itself.
  command.env["GIT_ALLOW_PROTOCOL"] = "";
  command.env["GIT_NO_LAZY_FETCH"] = "1";
  return command;
}

std::string exit_error(const platform::CapturedOutput& output) {
  return "git error: " + trim_ascii(utf8::to_valid(output.stderr_text));
}

std::string runner_error(const LimitedRun& run) {
  if (run.outcome == LimitedRun::kStartFailed) {
    return "git command failed: " + system_error_text(run.start_error.value());
  }
  if (run.outcome == LimitedRun::kTimedOut) return "git command timed out";
  return exit_error(run.output);
}

// The output of a listing git command, or the runner error. `tolerated` is an exit code that
// still answers (1 of `git config --get-regexp`: no such setting).
async::Task<std::expected<std::string, std::string>> run_listing(
    const GitContext& git, const std::vector<GitSetting>& settings, std::vector<std::string> args,
    int tolerated) {
  LimitedRun listed = co_await run_with_limit(
      git.runtime, git.clock, git_command(git, settings, std::move(args)), std::nullopt, kGitLimit);
  if (listed.outcome != LimitedRun::kExited ||
      (listed.output.status.code != 0 && listed.output.status.code != tolerated)) {
    co_return std::unexpected(runner_error(listed));
  }
  co_return std::move(listed.output.stdout_text);
}

std::vector<std::string> staged_entries_args() {
  return words({"ls-files", "-z", "--stage"});
}

// How deep nested repositories are looked into for their filters.
constexpr int kNestedDepth = 8;

// Adding and checking out start a git inside each populated nested repository (a gitlink
// whose folder holds a repository), to tell whether its work tree changed; that git reads the
// nested repository's own configuration. Its filter programs are refused as the outer
// repository's are; a nested repository inside it is looked into the same way.
async::Task<std::optional<std::string>> refuse_nested_filters(
    const GitContext& git, const std::vector<GitSetting>& settings, std::string shown, int depth) {
  auto entries = co_await run_listing(git, settings, staged_entries_args(), 0);
  if (!entries) co_return std::move(entries.error());
  std::string_view rest = *entries;
  for (std::size_t end; (end = rest.find('\0')) != std::string_view::npos;
       rest.remove_prefix(end + 1)) {
    const std::string_view entry = rest.substr(0, end);
    const auto tab = entry.find('\t');
    if (!entry.starts_with("160000 ") || tab == std::string_view::npos) continue;
    const std::string path(entry.substr(tab + 1));
    const GitContext nested{git.runtime, git.clock, join_path_text(git.project_dir, path)};
    if (!has_git_entry(nested.project_dir)) continue;
    const std::string name = shown.empty() ? path : shown + "/" + path;
    auto listing = co_await run_listing(nested, settings, repository_programs_args(), 1);
    if (!listing) co_return std::move(listing.error());
    std::vector<GitSetting> unused;
    if (auto refused = turn_off_repository_programs(*listing, GitFilters::kOn, false, unused)) {
      constexpr std::string_view kPrefix = "git error: ";
      co_return std::string(kPrefix) + "in the nested repository '" + utf8::to_valid(name) + "', " +
          refused->substr(kPrefix.size());
    }
    if (depth + 1 < kNestedDepth) {
      if (auto refused = co_await refuse_nested_filters(nested, settings, name, depth + 1)) {
        co_return refused;
      }
    }
  }
  co_return std::nullopt;
}

// Runs git with the safe settings and the repository's own programs turned off, whatever exit
// code it gives. The runner error when git cannot start, outlives its time, the listing of
// the programs fails or a writing call meets a filter program of the repository's own (or of
// a nested repository's own).
async::Task<std::expected<platform::CapturedOutput, std::string>> run_guarded_git(
    const GitContext& git, std::vector<std::string> args, std::optional<std::string> input,
    GitFilters filters) {
  std::vector<GitSetting> settings;
  for (const auto& [key, value] : kSafeSettings) settings.emplace_back(key, value);
  auto listed = co_await run_listing(git, settings, repository_programs_args(), 1);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const bool committing = !args.empty() && args.front() == "commit";
  if (auto refused = turn_off_repository_programs(*listed, filters, committing, settings)) {
    co_return std::unexpected(std::move(*refused));
  }
  if (filters == GitFilters::kOn) {
    if (auto refused = co_await refuse_nested_filters(git, settings, "", 0)) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  platform::ProcessCommand command = git_command(git, settings, std::move(args));
  LimitedRun run =
      co_await run_with_limit(git.runtime, git.clock, command, std::move(input), kGitLimit);
  if (run.outcome != LimitedRun::kExited) co_return std::unexpected(runner_error(run));
  co_return std::move(run.output);
}

async::Task<std::expected<void, IdeError>> run_dropping_output(GitContext git,
                                                               std::vector<std::string> args,
                                                               IdeErrorCode code,
                                                               GitFilters filters) {
  auto r = co_await run_git(git, std::move(args), std::nullopt, filters);
  if (!r) co_return std::unexpected(prefixed(code, r.error()));
  co_return std::expected<void, IdeError>{};
}

}  // namespace

async::Task<std::expected<std::string, std::string>> run_git(const GitContext& git,
                                                             std::vector<std::string> args,
                                                             std::optional<std::string> input,
                                                             GitFilters filters) {
  auto output = co_await run_guarded_git(git, std::move(args), std::move(input), filters);
  if (!output) co_return std::unexpected(std::move(output.error()));
  if (!output->status.success()) co_return std::unexpected(exit_error(*output));
  co_return utf8::to_valid(output->stdout_text);
}

std::vector<GitFileStatus> parse_git_status(const std::string& output) {
  std::vector<GitFileStatus> out;
  for (std::string_view line : split_lines(output)) {
    if (line.size() < 4) continue;
    const char x = line[0];
    const char y = line[1];
    std::string_view rest = line.substr(3);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
      rest.remove_prefix(1);
    std::string path;
    if (auto arrow = rest.find(" -> "); arrow != std::string_view::npos) {
      path = trim_ascii(rest.substr(arrow + 4));
    } else {
      path = std::string(rest);
    }
    if (x != ' ' && x != '?') out.push_back({path, status_label(x), true});
    if (y != ' ' && y != '?') out.push_back({path, status_label(y), false});
    if (x == '?' && y == '?') out.push_back({path, "untracked", false});
  }
  return out;
}

std::vector<GitDiffHunk> parse_diff_hunks(const std::string& diff) {
  std::vector<GitDiffHunk> hunks;
  std::optional<GitDiffHunk> current;
  std::string buffer;
  for (std::string_view line : split_lines(diff)) {
    if (line.size() >= 2 && line.starts_with("@@")) {
      if (current) {
        current->content = buffer;
        hunks.push_back(std::move(*current));
        buffer.clear();
      }
      current.reset();
      std::string_view inner = line.substr(2);
      inner = inner.substr(0, inner.find("@@"));
      auto tokens = split_blanks(inner);
      if (tokens.size() < 2) continue;
      GitDiffHunk h;
      read_range(tokens[0], h.old_start, h.old_lines);
      read_range(tokens[1], h.new_start, h.new_lines);
      current = h;
      continue;
    }
    if (!current || line.empty()) continue;
    if (line[0] == ' ' || line[0] == '+' || line[0] == '-') {
      buffer.append(line);
      buffer += '\n';
    }
  }
  if (current) {
    current->content = std::move(buffer);
    hunks.push_back(std::move(*current));
  }
  return hunks;
}

std::vector<GitBranchInfo> parse_branch_list(const std::string& output) {
  std::vector<GitBranchInfo> branches;
  for (std::string_view line : split_lines(output)) {
    std::vector<std::string> pieces;
    std::string_view rest = line;
    while (pieces.size() < 3) {
      auto bar = rest.find('|');
      if (bar == std::string_view::npos) break;
      pieces.emplace_back(rest.substr(0, bar));
      rest.remove_prefix(bar + 1);
    }
    pieces.emplace_back(rest);
    if (pieces.size() < 2) continue;
    GitBranchInfo b;
    b.name = pieces[0];
    b.is_current = pieces[1] == "*";
    if (pieces.size() >= 3) b.last_commit = pieces[2];
    if (pieces.size() >= 4) b.last_commit_time = pieces[3];
    b.is_zir = b.name.starts_with("zir/");
    branches.push_back(std::move(b));
  }
  std::stable_sort(branches.begin(), branches.end(), [](const auto& a, const auto& b) {
    if (a.is_current != b.is_current) return a.is_current;
    return a.name < b.name;
  });
  return branches;
}

async::Task<std::expected<std::vector<GitFileStatus>, IdeError>> git_status(GitContext git) {
  if (!has_git_entry(git.project_dir)) co_return std::vector<GitFileStatus>{};
  auto out = co_await run_git(git, status_args());
  if (!out) co_return std::unexpected(prefixed(IdeErrorCode::kGitStatus, out.error()));
  co_return parse_git_status(*out);
}

async::Task<std::expected<GitDiffResult, IdeError>> git_diff(GitContext git, std::string path,
                                                             std::optional<std::string> base) {
  const std::string ref = base.value_or("HEAD");
  if (auto refused = refuse_option(ref, "revision")) {
    co_return std::unexpected(prefixed(IdeErrorCode::kGitDiff, *refused));
  }
  GitDiffResult result;
  result.path = path;
  std::vector<std::string> show = {"show", ref + ":" + path};
  if (auto original = co_await run_git(git, std::move(show))) result.original = *original;
  // The file on disk is read only when it lies inside the project folder.
  if (auto full = path_inside_project(git.project_dir, path); full && entry_exists(*full)) {
    result.modified = read_utf8_file(*full).value_or("");
  }
  std::vector<std::string> diff = {"diff", ref, "--", path};
  if (auto text = co_await run_git(git, std::move(diff))) result.hunks = parse_diff_hunks(*text);
  co_return result;
}

async::Task<std::expected<FileContent, IdeError>> git_file_at_ref(GitContext git, std::string path,
                                                                  std::string ref) {
  if (auto refused = refuse_option(ref, "revision")) {
    co_return std::unexpected(prefixed(IdeErrorCode::kGitShow, *refused));
  }
  std::vector<std::string> show = {"show", ref + ":" + path};
  auto out = co_await run_git(git, std::move(show));
  if (!out) co_return std::unexpected(prefixed(IdeErrorCode::kGitShow, out.error()));
  FileContent file;
  file.path = path + "@" + ref;
  file.content = std::move(*out);
  file.encoding = "utf-8";
  file.language = detect_language(path);
  co_return file;
}

async::Task<std::expected<void, IdeError>> git_add(GitContext git, std::string path) {
  std::vector<std::string> args = {"add", "--", path};
  co_return co_await run_dropping_output(std::move(git), std::move(args), IdeErrorCode::kGitAdd,
                                         GitFilters::kOn);
}

async::Task<std::expected<void, IdeError>> git_reset(GitContext git, std::string path) {
  std::vector<std::string> args = {"reset", "HEAD", "--", path};
  co_return co_await run_dropping_output(std::move(git), std::move(args), IdeErrorCode::kGitReset,
                                         GitFilters::kOff);
}

async::Task<std::expected<void, IdeError>> git_add_all(GitContext git) {
  co_return co_await run_dropping_output(std::move(git), add_all_args(), IdeErrorCode::kGitAddAll,
                                         GitFilters::kOn);
}

async::Task<std::expected<void, IdeError>> git_reset_all(GitContext git) {
  co_return co_await run_dropping_output(std::move(git), reset_all_args(),
                                         IdeErrorCode::kGitResetAll, GitFilters::kOff);
}

async::Task<std::expected<std::string, IdeError>> git_checkout(GitContext git, std::string branch) {
  if (auto refused = refuse_option(branch, "branch name")) {
    co_return std::unexpected(prefixed(IdeErrorCode::kGitCheckout, *refused));
  }
  std::vector<std::string> args = {"checkout", branch, "--"};
  auto out = co_await run_git(git, std::move(args), std::nullopt, GitFilters::kOn);
  if (!out) co_return std::unexpected(prefixed(IdeErrorCode::kGitCheckout, out.error()));
  co_return std::move(*out);
}

async::Task<std::expected<std::string, IdeError>> git_create_branch(GitContext git,
                                                                    std::string branch) {
  if (auto refused = refuse_option(branch, "branch name")) {
    co_return std::unexpected(prefixed(IdeErrorCode::kGitCreateBranch, *refused));
  }
  std::vector<std::string> args = {"checkout", "-b", branch};
  auto out = co_await run_git(git, std::move(args));
  if (!out) co_return std::unexpected(prefixed(IdeErrorCode::kGitCreateBranch, out.error()));
  co_return std::move(*out);
}

async::Task<std::expected<std::string, IdeError>> git_commit(GitContext git, std::string message) {
  if (!has_git_entry(git.project_dir))
    co_return std::unexpected(IdeError(IdeErrorCode::kNotARepository));
  if (utf8::trim_white_space(utf8::to_valid(message)).empty()) {
    co_return std::unexpected(IdeError(IdeErrorCode::kEmptyCommitMessage));
  }
  auto probe = co_await run_guarded_git(git, staged_probe_args(), std::nullopt, GitFilters::kOff);
  if (!probe) co_return std::unexpected(IdeError(IdeErrorCode::kGitRunner, probe.error()));
  if (probe->status.code != 1) co_return std::unexpected(IdeError(IdeErrorCode::kNothingStaged));
  // The message goes to git on its standard input: no shared file another user could touch.
  auto out = co_await run_git(git, commit_args(), std::move(message));
  if (!out) co_return std::unexpected(prefixed(IdeErrorCode::kGitCommit, out.error()));
  co_return std::move(*out);
}

async::Task<std::expected<std::vector<GitBranchInfo>, IdeError>> git_branches(GitContext git) {
  if (!has_git_entry(git.project_dir)) co_return std::vector<GitBranchInfo>{};
  auto out = co_await run_git(git, branch_list_args());
  if (!out) co_return std::unexpected(prefixed(IdeErrorCode::kGitBranchList, out.error()));
  co_return parse_branch_list(*out);
}

}  // namespace vv::ide
