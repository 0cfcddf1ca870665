// Files that must never be seen half-written.
//
// Both operations write the bytes to a temporary sibling created exclusively (it must not
// exist) with the given mode, flush it to disk, then put it in place: `write_temp_and_rename`
// replaces the target (rename, then a flush of the folder), `write_temp_and_link` never
// replaces an existing target (a hard link; an existing target counts as success and is left
// as it is). A crash at any moment leaves the target either as it was or complete.
//
// `AtomicFileWriter` does the same for bytes that arrive piece by piece (a download): they go
// to a temporary file with a name of fixed length in the target's folder, so that any name
// the folder takes as a target also works for the save.
//
// Errors carry the operating system's text: its message, " (os error ", the number, ")".
// Any thread may call them; they block on file I/O.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace vv::platform {

struct [[nodiscard]] FileError {
  int code = 0;         // the errno of the failure
  std::string message;  // "<message> (os error <n>)"
  const std::string& text() const { return message; }
};

// The text of an errno value: "<message> (os error <n>)".
std::string os_error_text(int error_number);

// On failure the temporary file is removed (best effort) and the target keeps its content.
[[nodiscard]] std::expected<void, FileError> write_temp_and_rename(
    const std::filesystem::path& temp, std::string_view bytes, const std::filesystem::path& target,
    mode_t mode = 0600);

// Where `replace_via_temp` failed, with the errno, for callers that word their own texts.
struct AtomicWriteFailure {
  enum class Step {
    kCreate,  // the temporary file could not be created
    kWrite,   // writing, flushing or closing it failed
    kRename,  // it could not be put in the target's place
  };
  Step step;
  int error_number;
};

// Whether a replacement waits for the disk. `kNone` only for a file that means nothing once the
// program has ended (a running instance's address): readers still never see it half-written,
// but a power cut may leave it empty or old, which the next start replaces anyway. A flush costs
// some milliseconds on a start's path.
enum class Flush { kToDisk, kNone };

// `write_temp_and_rename`, saying which step failed.
[[nodiscard]] std::expected<void, AtomicWriteFailure> replace_via_temp(
    const std::filesystem::path& temp, std::string_view bytes, const std::filesystem::path& target,
    mode_t mode = 0600, Flush flush = Flush::kToDisk);

// Leaves the temporary file in place: the caller removes it afterwards in every case.
[[nodiscard]] std::expected<void, FileError> write_temp_and_link(
    const std::filesystem::path& temp, std::string_view bytes, const std::filesystem::path& target,
    mode_t mode = 0600);

// A file written piece by piece that appears whole or not at all. The pieces go to "." + a
// random UUID + ".part" (42 bytes), created exclusively in the folder; `commit` flushes it and
// renames it over the target (a link at the target is replaced, not followed), then flushes
// the folder. A writer dropped without a successful commit removes its temporary file. Used by
// one thread at a time.
class AtomicFileWriter {
 public:
  [[nodiscard]] static std::expected<AtomicFileWriter, FileError> create(
      const std::filesystem::path& folder, mode_t mode = 0600);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  [[nodiscard]] std::expected<void, FileError> write(std::string_view bytes);
  // The target's folder should be the writer's: a rename does not cross file systems.
  [[nodiscard]] std::expected<void, FileError> commit(const std::filesystem::path& target);
  // The bytes written so far.
  std::uint64_t size() const { return size_; }

 private:
  AtomicFileWriter(std::filesystem::path temp, UniqueFd fd)
      : temp_(std::move(temp)), fd_(std::move(fd)) {}

  std::filesystem::path temp_;  // empty once renamed or handed over
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// `path` with its extension (the part from the last "." of the file name, if any) replaced
// by `extension` (given without its leading dot).
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

}  // namespace vv::platform
