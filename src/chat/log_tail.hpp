// The last lines of the plain-text log "tormalind.latest.log" in the log folder.
//
// The file is never rotated and may grow without end, so it is read backwards from its end in
// pieces, only as far as the lines asked for reach, and never further than kLogTailWindow
// bytes; a line that starts before that window is left out. The file is read without any
// coordination with the log writer threads (a line being written may be cut). Blocking file
// work: the command body runs it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "state/app_state.hpp"

namespace vv::chat {

inline constexpr std::uint64_t kDefaultLogTailLines = 100;
// More lines than anyone reads in a troubleshooting view; larger asks are cut to it.
inline constexpr std::uint64_t kMaxLogTailLines = 10'000;
inline constexpr std::uint64_t kLogTailWindow = 8 * 1024 * 1024;

// The last `lines` lines of `file` in file order (fewer when the file has fewer). A line ends
// at a line feed, a carriage return just before it is dropped, and a line feed at the very
// end starts no empty line. Never fails: a file that cannot be read, or whose kept lines are
// not UTF-8, gives the one line "Log file unavailable (<path>): <reason>".
std::vector<std::string> read_log_tail_of(const std::filesystem::path& file, std::uint64_t lines);

// read_log_tail_of the latest log in platform::app_log_dir().
std::vector<std::string> read_log_tail(std::uint64_t lines);

// Body of `get_log_tail`: the last `lines` (default 100, at most kMaxLogTailLines) lines,
// every configured credential value replaced by "[REDACTED]".
[[nodiscard]] async::Task<ChatResult<std::vector<std::string>>> get_log_tail(
    std::shared_ptr<state::AppState> state, std::optional<std::uint64_t> lines);

// Every configured credential value of the live settings (longest first).
[[nodiscard]] async::Task<std::vector<std::string>> configured_secrets(
    const state::AppState& state);

// The lines with every value of `secrets` replaced by "[REDACTED]".
void redact_lines(std::vector<std::string>& lines, const std::vector<std::string>& secrets);

}  // namespace vv::chat
