/*
 * Writes log lines to files, each file from its own background thread. `push` may run on any
 * thread: it adds to a bounded LineQueue under Impl::mu and wakes the thread only when it sleeps
 * on an empty queue. `run` takes the whole queue and hands it to `write_batch` outside the lock.
 * That function moves to a new dated file when a line's day is later, and renames a file about to
 * pass `file_bytes` to ".1". The `pushed` and `handled` counters let `flush` wait, and `stop` sets
 * `stopping` and joins. A static registry of weak pointers lets `flush_all_log_writers` reach
 * every live writer.
 */
#include "app/log_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"

namespace vv::app {
namespace fs = std::filesystem;
using namespace std::chrono;

// The caller holds Impl::mu. A capacity of 0 drops every line.
bool LineQueue::try_push(LogLine&& line) {
  if (lines_.size() >= capacity_) return false;
  lines_.push_back(std::move(line));
  return true;
}

// Hands over the whole deque and leaves an empty one, so the writer works on a batch without
// holding the lock.
std::deque<LogLine> LineQueue::take_all() {
  return std::exchange(lines_, {});
}

namespace {

constexpr auto kGatherTime = milliseconds(2);

std::string date_text(sys_days day) {
  year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// O_APPEND puts every write at the current end even while another process appends. Mode 0600
// applies only when the file is created, so fchmod narrows a file that already exists; its result
// is ignored.
[[nodiscard]] std::expected<platform::UniqueFd, std::string> open_append(const fs::path& path) {
  // The logs tell what this user works on: readable by this user only, also when an earlier
  // version left them wider.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  ::fchmod(fd.get(), 0600);
  return fd;
}

void write_all(int fd, const std::string& data) {
  // A failed write loses this batch; the writer carries on.
  (void)platform::write_fd_all(fd, data);
}

// A failed fstat counts as 0 bytes.
std::uint64_t file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Whether `file` is "<prefix>.YYYY-MM-DD" or its ".1"; the date part into `date`.
bool dated_log_name(std::string_view file, std::string_view prefix, std::string_view& date,
                    bool& numbered) {
  // Needs the prefix, a '.', ten date characters, then nothing or ".1". For
  // "<prefix>.2024-01-02.1" the date is "2024-01-02" and `numbered` is true; a ".2" ending is
  // rejected. Only the characters are checked, not the date's shape.
  if (!file.starts_with(prefix) || file.size() < prefix.size() + 11) return false;
  if (file[prefix.size()] != '.') return false;
  date = file.substr(prefix.size() + 1, 10);
  const std::string_view rest = file.substr(prefix.size() + 11);
  if (!std::ranges::all_of(date, [](char c) { return c == '-' || (c >= '0' && c <= '9'); })) {
    return false;
  }
  numbered = rest == ".1";
  return rest.empty() || numbered;
}

// Function-local statics are built on first use, so the registry exists before any writer opens.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::weak_ptr<LogFileWriter>>& registry() {
  static std::vector<std::weak_ptr<LogFileWriter>> writers;
  return writers;
}

}  // namespace

struct LogFileWriter::Impl {
  fs::path dir;
  std::string name;
  Rotation rotation;
  LogFileLimits limits;
  sys_days day;
  platform::UniqueFd fd;
  fs::path path;

  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable idle;
  LineQueue queue;
  std::uint64_t pushed = 0;
  std::uint64_t handled = 0;
  bool stopping = false;
  bool finished = false;
  bool waiting = false;  // asleep until a line arrives
  // Serialises the join, so stop calls made at the same time never join twice.
  std::mutex join_mu;
  std::thread thread;

  Impl(std::size_t capacity) : queue(capacity) {}

  // With daily rotation the file is dir/"<name>.YYYY-MM-DD"; with kNever `d` is ignored.
  fs::path path_for(sys_days d) const {
    return rotation == Rotation::kDaily ? dir / (name + "." + date_text(d)) : dir / name;
  }

  // Runs on the writer thread only (and once in `open` before the thread starts).
  void roll_to(sys_days d) {
    auto next = path_for(d);
    auto fd_or = open_append(next);
    if (!fd_or) return;  // keep writing to the old file
    fd = std::move(*fd_or);
    day = d;
    {
      std::lock_guard lock(mu);
      // Under mu because `current_path` reads `path` from other threads.
      path = std::move(next);
    }
    drop_oldest_days();
  }

  // The full file becomes "<file>.1", replacing an older one, and a new file is begun.
  void begin_next_file() {
    std::error_code ec;
    // The rename replaces an existing ".1". If the new open fails, `fd` still points at the
    // renamed file.
    fs::rename(path_for(day), fs::path(path_for(day).string() + ".1"), ec);
    // Kept writing where it was: rotation is tried again with the next batch.
    if (ec && ec != std::errc::no_such_file_or_directory) return;
    if (auto fd_or = open_append(path_for(day))) fd = std::move(*fd_or);
    drop_oldest_days();
  }

  // Daily files only: removes the oldest days' files (a day's ".1" before the day's own)
  // while all of them, the current one included, hold more than their total.
  void drop_oldest_days() {
    if (rotation != Rotation::kDaily) return;
    struct Dated {
      std::string date;
      bool numbered;
      fs::path path;
      std::uint64_t size;
    };
    std::vector<Dated> files;
    // Starts from the open file's size, because the loop skips the current path.
    std::uint64_t total = file_size(fd.get());
    const fs::path current = path_for(day);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string file = entry.path().filename().string();
      std::string_view date;
      bool numbered = false;
      if (!dated_log_name(file, name, date, numbered) || entry.path() == current) continue;
      std::error_code size_ec;
      // Entries that are not regular files, links included, count as 0 bytes but can still be
      // removed.
      const auto size = entry.symlink_status(size_ec).type() == fs::file_type::regular
                            ? entry.file_size(size_ec)
                            : 0;
      if (size_ec) continue;
      files.push_back({std::string(date), numbered, entry.path(), size});
      total += size;
    }
    // Oldest date first; text order works for YYYY-MM-DD. Within a date, ".1" (numbered true)
    // sorts before the plain file.
    std::ranges::sort(files, [](const Dated& a, const Dated& b) {
      return a.date != b.date ? a.date < b.date : a.numbered > b.numbered;
    });
    for (const auto& f : files) {
      // Example: a 50 MiB total, with the current file at 8 MiB and older files of 30 and 20 MiB,
      // gives 58. The 30 MiB file is removed and the loop stops at 28.
      if (total <= limits.dated_total_bytes) break;
      // A failed removal leaves the total unchanged, and the next file is tried.
      if (fs::remove(f.path, ec)) total -= f.size;
    }
  }

  void write_batch(std::deque<LogLine>& lines) {
    std::string buffer;
    std::uint64_t written = file_size(fd.get());  // another process may append too
    auto write_out = [&] {
      if (!buffer.empty()) write_all(fd.get(), buffer);
      written += buffer.size();
      buffer.clear();
    };
    for (auto& line : lines) {
      // Only moves forward: a line stamped with an earlier day stays in the current file.
      if (rotation == Rotation::kDaily && line.day > day) {
        write_out();
        roll_to(line.day);
        written = file_size(fd.get());
      }
      const std::uint64_t grown = written + buffer.size();
      if (grown > 0 && grown + line.text.size() + 1 > limits.file_bytes) {
        write_out();
        begin_next_file();
        written = file_size(fd.get());
      }
      buffer += line.text;
      buffer += '\n';
    }
    write_out();
  }

  // The lock is held except while a batch is written.
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      waiting = true;
      wake.wait(lock, [&] { return stopping || queue.size() > 0; });
      waiting = false;
      auto lines = queue.take_all();
      // `stopping` is read when the batch is taken. If stop arrives during the write, the next
      // pass takes an empty queue with `last` true, then exits.
      bool last = stopping;
      lock.unlock();
      write_batch(lines);
      lock.lock();
      // Counted only after the write, so `flush` returns once the lines have been handed to
      // write_all.
      handled += lines.size();
      idle.notify_all();
      // Let a burst gather instead of waking once per line.
      if (!stopping) wake.wait_for(lock, kGatherTime, [&] { return stopping; });
      if (last && queue.size() == 0) {
        finished = true;
        idle.notify_all();
        return;
      }
    }
  }
};

// The first file is opened before the thread starts, so a failure returns an error and no thread
// is left running. The thread holds a raw Impl pointer; the destructor stops and joins it before
// `impl_` is destroyed. Expired registry entries are pruned on each open.
std::expected<std::shared_ptr<LogFileWriter>, std::string> LogFileWriter::open(
    const fs::path& dir, std::string name, Rotation rotation, sys_days today, std::size_t capacity,
    LogFileLimits limits) {
  auto impl = std::make_unique<Impl>(capacity);
  impl->dir = dir;
  impl->name = std::move(name);
  impl->rotation = rotation;
  impl->limits = limits;
  impl->day = today;
  std::error_code ec;
  fs::create_directories(dir, ec);
  impl->path = impl->path_for(today);
  auto fd = open_append(impl->path);
  if (!fd) return std::unexpected(fd.error());
  impl->fd = std::move(*fd);
  impl->drop_oldest_days();
  std::shared_ptr<LogFileWriter> writer(new LogFileWriter(std::move(impl)));
  writer->impl_->thread = std::thread([w = writer->impl_.get()] {
    pthread_setname_np(pthread_self(), "vv-log");
    w->run();
  });
  std::lock_guard lock(registry_mutex());
  std::erase_if(registry(), [](const auto& w) { return w.expired(); });
  registry().push_back(writer);
  return writer;
}

LogFileWriter::LogFileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins before closing, so the thread never writes to a closed descriptor.
LogFileWriter::~LogFileWriter() {
  stop();
  impl_->fd.reset();
}

bool LogFileWriter::push(LogLine line) {
  bool wake_writer = false;
  {
    std::lock_guard lock(impl_->mu);
    // Read before the push: a wake-up is sent only if the thread sleeps and the queue was empty.
    wake_writer = impl_->waiting && impl_->queue.size() == 0;
    // Lines pushed after stop are refused.
    if (impl_->stopping || !impl_->queue.try_push(std::move(line))) return false;
    ++impl_->pushed;
  }
  // Only a writer asleep on an empty queue needs waking; waking it per line would cost a
  // context switch per event.
  if (wake_writer) impl_->wake.notify_one();
  return true;
}

bool LogFileWriter::flush(milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // Snapshot: lines pushed later do not extend the wait. Returns false on timeout, and returns at
  // once once the thread has finished.
  auto target = impl_->pushed;
  return impl_->idle.wait_for(lock, limit,
                              [&] { return impl_->handled >= target || impl_->finished; });
}

void LogFileWriter::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  std::lock_guard join_lock(impl_->join_mu);
  // A thread cannot join itself, so a stop called on the writer thread skips the join. A second
  // stop finds nothing joinable.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

fs::path LogFileWriter::current_path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->path;
}

// Strong references are copied under the registry lock and flushed outside it. The whole call may
// take up to `limit` per writer.
void flush_all_log_writers(milliseconds limit) {
  std::vector<std::shared_ptr<LogFileWriter>> live;
  {
    std::lock_guard lock(registry_mutex());
    for (const auto& w : registry()) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& w : live) w->flush(limit);
}

}  // namespace vv::app
