/*
 * Reads the log's tail backwards in 64 KiB pieces, counting line feeds until enough lines are
 * found or the 8 MiB window is used up, then checks the kept bytes are UTF-8 and splits them into
 * lines. get_log_tail runs that read on the blocking pool, then reads the configured credentials
 * under the settings lock and redacts every line.
 */
#include "chat/log_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>

#include "desktop/diagnostics_export.hpp"
#include "platform/fd_io.hpp"
#include "platform/folders.hpp"
#include "platform/unique_fd.hpp"
#include "util/utf8.hpp"

namespace vv::chat {

namespace {

constexpr std::size_t kPiece = 64 * 1024;

std::vector<std::string> unavailable(const std::filesystem::path& file, const std::string& why) {
  return {"Log file unavailable (" + file.string() + "): " + why};
}

// Gives "<message> (os error N)" for an errno value N.
std::string os_text(int error) {
  return std::error_code(error, std::generic_category()).message() + " (os error " +
         std::to_string(error) + ")";
}

// Reads [offset, offset + size) completely: 0, or the errno of the failure.
int read_at(int fd, std::span<char> out, off_t offset) {
  auto got = platform::read_fd_full_at(fd, out, offset);
  if (!got) return got.error();
  return *got < out.size() ? EIO : 0;  // short: the file shrank under us
}

// "a\r\nb\n\nc" gives "a", "b", "", "c"; a carriage return is dropped only right before a feed.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    start = terminated ? end + 1 : text.size();
  }
  return out;
}

}  // namespace

std::vector<std::string> read_log_tail_of(const std::filesystem::path& file, std::uint64_t lines) {
  // Not blocking on a FIFO that someone put in the log's place.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unavailable(file, os_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unavailable(file, os_text(errno));
  if (S_ISDIR(st.st_mode)) return unavailable(file, os_text(EISDIR));
  // A FIFO, socket or device is refused with EINVAL's text.
  if (!S_ISREG(st.st_mode)) return unavailable(file, os_text(EINVAL));
  lines = std::min(lines, kMaxLogTailLines);
  if (lines == 0) return {};

  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A line feed at the very end closes the last line; it does not start another.
  std::uint64_t end = size;
  std::uint64_t begin = size;  // the start of the kept text once known
  std::uint64_t feeds = 0;
  std::string tail;  // bytes [pos, end) read so far
  std::uint64_t pos = size;
  bool found = false;
  // Each pass reads the piece just before pos, at most 64 KiB and never past the window, so at
  // most 128 pieces.
  while (!found && pos > 0 && size - pos < kLogTailWindow) {
    const std::uint64_t piece =
        std::min<std::uint64_t>({kPiece, pos, kLogTailWindow - (size - pos)});
    pos -= piece;
    std::string chunk(piece, '\0');
    if (int error = read_at(fd.get(), chunk, static_cast<off_t>(pos)); error != 0) {
      return unavailable(file, os_text(error));
    }
    tail.insert(0, chunk);
    // Count line feeds from the back of this piece.
    for (std::uint64_t i = piece; i-- > 0;) {
      const std::uint64_t at = pos + i;
      // The feed at the very end is skipped: for "a\nb\nc\n" and 2 lines the feeds at 3 and 1 are
      // counted, begin becomes 2 and "b\nc\n" is kept.
      if (chunk[i] != '\n' || at + 1 == end) continue;
      if (++feeds == lines) {
        begin = at + 1;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    if (pos == 0) {
      // The file has fewer lines than asked, so all of it is kept.
      begin = 0;
    } else {
      // The window ended inside a line: keep only the lines that start within it.
      const auto first_feed = tail.find('\n');
      // The partial line before the first feed is dropped; with no feed, or only the final one,
      // begin equals end and no lines come back.
      begin = first_feed == std::string::npos || pos + first_feed + 1 >= end ? end
                                                                             : pos + first_feed + 1;
    }
  }
  std::string_view kept(tail);
  // tail starts at file offset pos, so begin - pos locates the kept text in it.
  kept = kept.substr(begin - pos, end - begin);
  if (!utf8::is_valid(kept)) return unavailable(file, "stream did not contain valid UTF-8");
  return split_lines(kept);
}

std::vector<std::string> read_log_tail(std::uint64_t lines) {
  return read_log_tail_of(platform::app_log_dir() / platform::kLatestLogName, lines);
}

async::Task<std::vector<std::string>> configured_secrets(const state::AppState& state) {
  auto settings = co_await state.settings->lock();
  co_return desktop::configured_credentials(*settings);
}

void redact_lines(std::vector<std::string>& lines, const std::vector<std::string>& secrets) {
  for (auto& line : lines) line = desktop::redact_configured_credentials(std::move(line), secrets);
}

async::Task<ChatResult<std::vector<std::string>>> get_log_tail(
    std::shared_ptr<state::AppState> state, std::optional<std::uint64_t> lines) {
  // Capped at kMaxLogTailLines inside read_log_tail_of, not here; any read failure is already one
  // line, so this never fails.
  const std::uint64_t count = lines.value_or(kDefaultLogTailLines);
  auto read = async::run_blocking([count] { return read_log_tail(count); });
  auto tail = co_await std::move(read);
  const auto secrets = co_await configured_secrets(*state);
  redact_lines(tail, secrets);
  co_return tail;
}

}  // namespace vv::chat
