#include "chat/log_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "desktop/diagnostics_export.hpp"
#include "platform/folders.hpp"
#include "util/utf8.hpp"

namespace vv::chat {

namespace {

constexpr std::size_t kPiece = 64 * 1024;

std::vector<std::string> unavailable(const std::filesystem::path& file, const std::string& why) {
  return {"Log file unavailable (" + file.string() + "): " + why};
}

std::string os_text(int error) {
  return std::error_code(error, std::generic_category()).message() + " (os error " +
         std::to_string(error) + ")";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads [offset, offset + size) completely; false with errno set on failure.
bool read_at(int fd, char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = EIO;  // the file shrank under us
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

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
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return unavailable(file, os_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unavailable(file, os_text(errno));
  if (S_ISDIR(st.st_mode)) return unavailable(file, os_text(EISDIR));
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
  while (!found && pos > 0 && size - pos < kLogTailWindow) {
    const std::uint64_t piece =
        std::min<std::uint64_t>({kPiece, pos, kLogTailWindow - (size - pos)});
    pos -= piece;
    std::string chunk(piece, '\0');
    if (!read_at(fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(pos))) {
      return unavailable(file, os_text(errno));
    }
    tail.insert(0, chunk);
    // Count line feeds from the back of this piece.
    for (std::uint64_t i = piece; i-- > 0;) {
      const std::uint64_t at = pos + i;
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
      begin = 0;
    } else {
      // The window ended inside a line: keep only the lines that start within it.
      const auto first_feed = tail.find('\n');
      begin = first_feed == std::string::npos || pos + first_feed + 1 >= end ? end
                                                                             : pos + first_feed + 1;
    }
  }
  std::string_view kept(tail);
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
  const std::uint64_t count = lines.value_or(kDefaultLogTailLines);
  auto read = async::run_blocking([count] { return read_log_tail(count); });
  auto tail = co_await std::move(read);
  const auto secrets = co_await configured_secrets(*state);
  redact_lines(tail, secrets);
  co_return tail;
}

}  // namespace vv::chat
