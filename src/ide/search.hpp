// Text search over a project folder (`ide_search_files`): ripgrep's JSON output when ripgrep
// runs and finishes within 30 seconds, else the built-in walker, which has 30 seconds of its
// own. At most 500 matching lines; when there were more, the last result says so
// (`truncated`). ripgrep's output is read line by line and never held whole: the first match
// past the limit ends ripgrep and the reading.
//
// Neither way reads outside the project folder: ripgrep follows no links unless asked, and
// the walker enters no linked folder and reads no linked file. The walker reads only regular
// files and never more than its size cap from one, whatever size the file reports (files of
// /proc report 0 and can be endless). Awaited inside a task on the runtime; the walker blocks
// that worker thread while it reads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "ide/ide_error.hpp"
#include "platform/clock.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::ide {

struct SearchResult {
  std::string path;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string text;
  std::optional<std::string> context_before;
  std::optional<std::string> context_after;
  // Set (true) on the last result only when more matches were found than answered; the key
  // is left out otherwise.
  std::optional<bool> truncated;
};
VV_JSON_RECORD(SearchResult);

inline constexpr std::size_t kSearchResultLimit = 500;
// The longest ripgrep output line read; a longer one (a match in a huge line) is skipped.
inline constexpr std::size_t kRipgrepLineBytes = 8 * 1024 * 1024;
inline constexpr async::Duration kSearchLimit = std::chrono::seconds(30);

struct SearchQuery {
  std::string project_dir;
  std::string query;
  std::optional<std::string> file_pattern;
  bool case_sensitive = false;
  std::size_t result_limit = kSearchResultLimit;  // tests lower it
};

// The built-in walker alone (plain-text needle, no ignore files, files under 1000000 bytes).
// Fails with "Search timed out" once `deadline` on `clock` has passed, checked before each
// entry of the walk.
std::expected<std::vector<SearchResult>, IdeError> search_fallback(
    const SearchQuery& q, const platform::Clock& clock, platform::Clock::SteadyTime deadline);
// The match lines of ripgrep's JSON output, at most `limit`; the last one marked truncated
// when a further match follows.
std::vector<SearchResult> parse_ripgrep_output(const std::string& output,
                                               const std::string& project_dir,
                                               std::size_t limit = kSearchResultLimit);

[[nodiscard]] async::Task<std::expected<std::vector<SearchResult>, IdeError>> search_files(
    async::Runtime& runtime, platform::Clock& clock, SearchQuery q);

}  // namespace vv::ide
