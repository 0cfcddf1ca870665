// Background writers of the two log files.
//
// Each file has a bounded queue of lines and one thread that alone writes the file. `push`
// never waits for I/O: a full queue drops the line. The daily writer appends to
// "<prefix>.YYYY-MM-DD" and moves to the next dated file with the first line stamped after
// a UTC midnight; the plain writer appends to one file. Files are opened for appending
// (created when missing) and never truncated. A failed write is skipped and the writer
// carries on. `LogWriterGuard` owns a writer's life: releasing it stops the thread after the
// queued lines are written. Thread-safe.
//
// The disk they take is capped (`LogFileLimits`), whoever fills them: a file that reaches its
// cap is moved to "<file>.1" (replacing an older one) and a new file is begun, and the daily
// writer removes the oldest days' files while all of them together exceed their total.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace vv::app {

inline constexpr std::size_t kLogQueueCapacity = 128'000;

struct LogLine {
  std::string text;  // without the line break
  std::chrono::sys_days day;
};

// A bounded first-in first-out queue of lines.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}
  // False (line dropped) when full.
  bool try_push(LogLine&& line);
  std::deque<LogLine> take_all();
  std::size_t size() const { return lines_.size(); }

 private:
  std::size_t capacity_;
  std::deque<LogLine> lines_;
};

enum class Rotation { kNever, kDaily };

struct LogFileLimits {
  std::uint64_t file_bytes = 10 * 1024 * 1024;
  // kDaily: every "<prefix>.YYYY-MM-DD" file and its ".1" together, checked when a file is
  // begun (so the current file may add up to its own cap).
  std::uint64_t dated_total_bytes = 50 * 1024 * 1024;
};

class LogFileWriter {
 public:
  // kNever: `name` is the file name; kDaily: `name` is the prefix before ".YYYY-MM-DD".
  // Opens (creates) the first file at once; fails with a description when it cannot.
  [[nodiscard]] static std::expected<std::shared_ptr<LogFileWriter>, std::string> open(
      const std::filesystem::path& dir, std::string name, Rotation rotation,
      std::chrono::sys_days today, std::size_t capacity = kLogQueueCapacity,
      LogFileLimits limits = {});

  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Queues a line; false when dropped (queue full or writer stopped).
  bool push(LogLine line);
  // Waits until every line queued so far is written, at most `limit`.
  bool flush(std::chrono::milliseconds limit);
  // Writes what is queued, then ends the thread. Idempotent.
  void stop();

  std::filesystem::path current_path() const;

 private:
  struct Impl;
  explicit LogFileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Flushes every running writer, each for at most `limit` (used on the way out of a crash).
void flush_all_log_writers(std::chrono::milliseconds limit);

class LogWriterGuard {
 public:
  LogWriterGuard() = default;
  explicit LogWriterGuard(std::shared_ptr<LogFileWriter> writer) : writer_(std::move(writer)) {}
  LogWriterGuard(LogWriterGuard&&) noexcept = default;
  LogWriterGuard& operator=(LogWriterGuard&& other) noexcept {
    if (this != &other) {
      release();
      writer_ = std::move(other.writer_);
    }
    return *this;
  }
  ~LogWriterGuard() { release(); }

  void release() {
    if (writer_) writer_->stop();
    writer_.reset();
  }
  LogFileWriter* writer() const { return writer_.get(); }

 private:
  std::shared_ptr<LogFileWriter> writer_;
};

}  // namespace vv::app
