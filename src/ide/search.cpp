/*
 * Searches a project folder for a text, preferring ripgrep and falling back to a built-in
 * directory walker. search_files checks the folder and skips a query of only white space. It runs
 * rg with JSON output line by line, turns each match line into a SearchResult and asks to stop
 * once one result past the limit has arrived. A start failure, a time-out or a bad exit status
 * switches to search_fallback with a fresh deadline. The walker recurses through folders,
 * comparing lines exactly or after lower-casing both sides. Both ways end in cut_to_limit, which
 * turns the extra match into the truncated flag.
 */
#include "ide/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "ide/child_run.hpp"
#include "ide/project_paths.hpp"
#include "platform/fd_io.hpp"
#include "platform/runtime_tools.hpp"
#include "platform/unique_fd.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::ide {

VV_JSON_SCHEMA(SearchResult, "SearchResult", json::field("path", &SearchResult::path),
               json::field("line", &SearchResult::line),
               json::field("column", &SearchResult::column),
               json::field("text", &SearchResult::text),
               json::field("context_before", &SearchResult::context_before),
               json::field("context_after", &SearchResult::context_after),
               json::field("truncated", &SearchResult::truncated, json::kOmitAbsent))

namespace {

// Entry names are compared exactly at every depth, before their type is known, so a file named
// "build" is skipped as well as a folder.
constexpr std::array<std::string_view, 13> kFallbackSkipped = {
    ".git",    ".next", ".idea", ".cache",      "target",       ".qoder",        ".turbo",
    ".vscode", "dist",  "build", "__pycache__", "node_modules", ".zir-worktrees"};

// One cap serves both the size check on the listing and the read loop.
constexpr off_t kFallbackMaxSize = 1000000;

// JSON string encoding keeps quotes and control characters of the query on one log line.
std::string quote_query(std::string_view text) {
  return nlohmann::json(utf8::to_valid(text)).dump();
}

void log_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

// Reads a regular file of fewer than `kFallbackMaxSize` bytes whole. The size a file reports
// is not trusted (files of /proc report 0 and some never end): reading stops at the cap and
// such a file counts as too large. Opened without blocking, so a FIFO swapped in after the
// listing cannot hold the walk.
bool read_small_file(int dir_fd, const char* name, std::string& out) {
  // O_NOFOLLOW makes the open fail when the name has become a link since the listing.
  platform::UniqueFd fd(
      ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buffer[65536];
  for (;;) {
    // The room left shrinks as `out` grows: after 983040 bytes only 16960 are asked for.
    const std::size_t room = static_cast<std::size_t>(kFallbackMaxSize) - out.size();
    const auto n = platform::read_fd(fd.get(), std::span(buffer, std::min(sizeof buffer, room)));
    // A failed read skips the file.
    if (!n) return false;
    if (*n == 0) return true;
    out.append(buffer, *n);
    // Reaching exactly the cap counts as too large, matching "fewer than".
    if (out.size() >= static_cast<std::size_t>(kFallbackMaxSize)) return false;
  }
}

// Holds references to the query, the shared result list and the clock. `needle` is already
// lower-cased for a case-insensitive query.
struct Walker {
  const SearchQuery& q;
  std::string needle;
  std::optional<std::string> suffix;
  std::vector<SearchResult>& results;
  const platform::Clock& clock;
  platform::Clock::SteadyTime deadline;
  bool timed_out = false;

  // One past the answer's limit: that extra match shows the results were cut.
  bool full() const { return results.size() > q.result_limit; }
  // `timed_out` latches, so once the deadline has passed the clock is not read again.
  bool stop() {
    if (!timed_out && clock.steady_now() >= deadline) timed_out = true;
    return timed_out || full();
  }

  // `rel_folder` is "" at the root, so entries below it get paths such as "src/main.rs".
  void walk(const std::string& folder, const std::string& rel_folder) {
    if (stop()) return;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    // The open directory's descriptor anchors fstatat and openat, so names are looked up in the
    // listed folder itself.
    const int dfd = ::dirfd(dir);
    while (!stop()) {
      dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      std::string_view raw(e->d_name);
      if (raw == "." || raw == "..") continue;
      // The valid-UTF-8 name is used for results and the skip list; the raw bytes are still used
      // for the system calls.
      std::string name = utf8::to_valid(raw);
      if (std::find(kFallbackSkipped.begin(), kFallbackSkipped.end(), name) !=
          kFallbackSkipped.end())
        continue;
      struct stat st {};
      // With AT_SYMLINK_NOFOLLOW a link reports as a link, so it is neither S_ISDIR nor S_ISREG
      // below.
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string rel = rel_folder.empty() ? name : rel_folder + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        walk(join_path_text(folder, raw), rel);
        continue;
      }
      // A link may lead out of the project: it is neither entered nor read.
      if (!S_ISREG(st.st_mode) || st.st_size >= kFallbackMaxSize) continue;
      // The suffix is the pattern with its leading '*' removed, e.g. "*.rs" gives ".rs"; every
      // other character compares literally against the file name.
      if (suffix && !name.ends_with(*suffix)) continue;
      std::string text;
      // Text that is not valid UTF-8 is treated as binary and skipped.
      if (!read_small_file(dfd, e->d_name, text) || !utf8::is_valid(text)) continue;
      search_text(rel, text);
    }
    ::closedir(dir);
  }

  // Line numbers start at 1; column is always 0 and no context is filled.
  void search_text(const std::string& rel, const std::string& text) {
    std::uint64_t number = 0;
    for (std::string_view line : split_lines(text)) {
      ++number;
      // Checked before each line, so one file adds at most one result past the limit.
      if (full()) return;
      const bool hit = q.case_sensitive ? line.find(needle) != std::string_view::npos
                                        : utf8::to_lower(line).find(needle) != std::string::npos;
      if (hit) {
        results.push_back(
            {rel, number, 0, std::string(line), std::nullopt, std::nullopt, std::nullopt});
      }
    }
  }
};

// Keeps the first `limit` results; a further one marks the last kept as truncated.
void cut_to_limit(std::vector<SearchResult>& results, std::size_t limit) {
  // With limit 500 and 501 results, 500 are kept and the 500th is marked. With limit 0 the list
  // empties and nothing is marked.
  if (results.size() <= limit) return;
  results.resize(limit);
  if (!results.empty()) results.back().truncated = true;
}

// One result from a line of ripgrep's JSON output, when the line is a match.
std::optional<SearchResult> ripgrep_match(std::string_view raw, const std::string& prefix) {
  const std::string line = utf8::to_valid(raw);
  // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object and
  // so yields nothing.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || j.value("type", nlohmann::json()) != "match") return std::nullopt;
  const auto& data = j["data"];
  // A key that is missing or not of the form {"text": string} becomes empty text.
  auto text_at = [&](const char* key) -> std::string {
    if (!data.is_object() || !data.contains(key)) return {};
    const auto& v = data[key];
    if (v.is_object() && v.contains("text") && v["text"].is_string()) return v["text"];
    return {};
  };
  std::string path = text_at("path");
  // E.g. "/w/app/src/a.rs" with prefix "/w/app" becomes "/src/a.rs", then "src/a.rs" once leading
  // slashes go.
  if (path.starts_with(prefix)) path.erase(0, prefix.size());
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size()
                                                                 : path.find_first_not_of('/'));
  std::uint64_t number = 0;
  if (data.is_object() && data.contains("line_number") && data["line_number"].is_number_unsigned())
    number = data["line_number"].get<std::uint64_t>();
  std::string match = text_at("lines");
  // Trailing white space, including the line's newline, is cut; leading indentation stays.
  auto end = match.find_last_not_of(" \t\r\n\v\f");
  match.resize(end == std::string::npos ? 0 : end + 1);
  return SearchResult{std::move(path), number,       0,           std::move(match),
                      std::nullopt,    std::nullopt, std::nullopt};
}

std::vector<std::string> ripgrep_args(const SearchQuery& q) {
  // At most five matches per file, files over 1M skipped, and "--" keeps a query starting with '-'
  // from being read as an option.
  std::vector<std::string> args = {"--json", "--max-count", "5", "--max-filesize", "1M"};
  if (!q.case_sensitive) args.emplace_back("-i");
  if (q.file_pattern) {
    args.emplace_back("--glob");
    args.push_back(*q.file_pattern);
  }
  args.emplace_back("--");
  args.push_back(q.query);
  args.push_back(q.project_dir);
  return args;
}

}  // namespace

std::expected<std::vector<SearchResult>, IdeError> search_fallback(
    const SearchQuery& q, const platform::Clock& clock, platform::Clock::SteadyTime deadline) {
  std::vector<SearchResult> results;
  Walker w{.q = q,
           .needle = q.case_sensitive ? q.query : utf8::to_lower(q.query),
           .suffix = std::nullopt,
           .results = results,
           .clock = clock,
           .deadline = deadline};
  if (q.file_pattern) {
    std::string_view s = *q.file_pattern;
    while (s.starts_with('*')) s.remove_prefix(1);
    w.suffix = std::string(s);
  }
  w.walk(q.project_dir, "");
  // A time-out discards everything found so far.
  if (w.timed_out) return std::unexpected(IdeError(IdeErrorCode::kSearchTimedOut));
  cut_to_limit(results, q.result_limit);
  return results;
}

std::vector<SearchResult> parse_ripgrep_output(const std::string& output,
                                               const std::string& project_dir, std::size_t limit) {
  std::vector<SearchResult> results;
  const std::string prefix = utf8::to_valid(project_dir);
  for (std::string_view line : split_lines(output)) {
    // Parsing stops once one result past the limit is held, which is enough for cut_to_limit to
    // mark truncation.
    if (results.size() > limit) break;
    if (auto match = ripgrep_match(line, prefix)) results.push_back(std::move(*match));
  }
  cut_to_limit(results, limit);
  return results;
}

async::Task<std::expected<std::vector<SearchResult>, IdeError>> search_files(
    async::Runtime& runtime, platform::Clock& clock, SearchQuery q) {
  if (!entry_exists(q.project_dir)) {
    co_return std::unexpected(IdeError(IdeErrorCode::kDirectoryNotFound, q.project_dir));
  }
  // A query of only white space returns no results without starting ripgrep.
  if (utf8::trim_white_space(utf8::to_valid(q.query)).empty()) {
    co_return std::vector<SearchResult>{};
  }
  platform::ProcessCommand command = platform::helper_command("rg");
  command.args = ripgrep_args(q);
  // Read as it comes: one match past the limit is enough to know the answer is cut.
  std::vector<SearchResult> results;
  const std::string prefix = utf8::to_valid(q.project_dir);
  LimitedRun run = co_await run_lines_with_limit(runtime, clock, command, kSearchLimit,
                                                 kRipgrepLineBytes, [&](std::string_view line) {
                                                   if (auto match = ripgrep_match(line, prefix))
                                                     results.push_back(std::move(*match));
                                                   // Returns false once more than the limit is held,
                                                   // e.g. 501 with the default 500, which ends the
                                                   // reading.
                                                   return results.size() <= q.result_limit;
                                                 });
  std::string reason;
  if (run.outcome == LimitedRun::kStartFailed) {
    reason = "ripgrep failed: " + system_error_text(run.start_error.value());
  } else if (run.outcome == LimitedRun::kTimedOut) {
    reason = IdeError(IdeErrorCode::kSearchTimedOut).text();
  } else if (run.outcome != LimitedRun::kStopped &&
             (!run.output.status.code || *run.output.status.code >= 2)) {
    reason = "ripgrep error";
  }
  if (!reason.empty()) {
    log_line("[ide_search] ripgrep unavailable (" + reason + ") — using built-in fallback");
    // The walker gets its own fresh deadline, so a search can take about twice kSearchLimit in
    // all.
    auto walked = search_fallback(q, clock, clock.steady_now() + kSearchLimit);
    if (!walked) {
      log_line("[ide_search] fallback stopped (" + walked.error().text() + ") for " +
               quote_query(q.query) + " in " + q.project_dir);
      // A walker time-out is returned as the error, with no partial results.
      co_return std::unexpected(std::move(walked.error()));
    }
    log_line("[ide_search] fallback found " + std::to_string(walked->size()) + " results for " +
             quote_query(q.query) + " in " + q.project_dir);
    co_return walked;
  }
  // The ripgrep path can hold one result past the limit, which becomes the truncated mark here.
  cut_to_limit(results, q.result_limit);
  log_line("[ide_search] ripgrep ok: " + std::to_string(results.size()) + " results for " +
           quote_query(q.query) + " in " + q.project_dir);
  co_return results;
}

}  // namespace vv::ide
