/*
 * Takes a snapshot of a workspace by walking its folders depth-first from one root handle and
 * recording, for each file, its size, SHA-256 and bytes, or the reason they were skipped.
 * snapshot_workspace keeps a stack of pending relative folders and reopens each one from the root
 * with open_folder. It lists each folder and queues every entry that is not a folder into a batch.
 * take_batch passes the batch to capture_batch, which runs capture_file_state_at on up to four
 * threads, then collects the results in walk order while it enforces the total-content limit.
 * capture_file_state_at compares the entry's status before and after one bounded read, so a file
 * that changes meanwhile fails the snapshot.
 */
#include "file_journal/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "file_journal/journal_db.hpp"
#include "file_journal/path_safety.hpp"
#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"
#include "store/query.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace vv::file_journal {
namespace fs = std::filesystem;

namespace {

// Returned when the length or status after the read differs from the status the capture started
// from.
constexpr std::string_view kChangedWhileReading =
    "FILE_CHANGED_DURING_CAPTURE: retry when workspace writers have stopped";

// A function-local static is initialised only once even when several capture threads call this, so
// they all share one fetched digest.
const EVP_MD* sha256() {
  // Fetched once: an implicit fetch per file costs a provider look-up each time.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Device, inode, size and modification time to the nanosecond must all match. A replacement by
// another inode, or a rewrite that keeps the size but moves the mtime, counts as a different file.
bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A skipped state keeps only the size and the reason: no hash, no content, and binary stays false.
JournalFileState skipped_state(const struct stat& st, const char* reason) {
  JournalFileState out;
  out.size = static_cast<uint64_t>(st.st_size);
  out.skipped = reason;
  return out;
}

// An empty file is text. The bytes 'a', 0, 'b' are binary because of the NUL, even though they are
// valid UTF-8.
bool is_binary(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find('\0') != std::string_view::npos || !utf8::is_valid(text);
}

// Reads up to `expected` bytes (at most the content limit) in large blocks; fewer when the file
// ends sooner. The operating system's text on failure.
JournalResult<std::vector<std::uint8_t>> read_bounded(int fd, uint64_t expected) {
  // The buffer is the smaller of the expected size and kMaxFileContent, so a status that claims
  // more than the limit still allocates at most that many bytes.
  std::vector<std::uint8_t> out(static_cast<size_t>(std::min(expected, kMaxFileContent)));
  auto used =
      platform::read_fd_full(fd, std::span(reinterpret_cast<char*>(out.data()), out.size()));
  if (!used) return journal_fail(os_error_text(used.error()));
  // Shrinks to the bytes actually read. The caller compares this length with the status size to
  // detect a file that shrank.
  out.resize(*used);
  return out;
}

// Opens one folder below the root by walking its components with O_NOFOLLOW.
JournalResult<platform::UniqueFd> open_folder(int root_fd, const std::string& relative) {
  // Works on a duplicate of the root descriptor, so resetting current never closes the caller's
  // root.
  platform::UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return journal_fail(os_error_text(errno));
  size_t start = 0;
  // Splits on '/'. An empty relative path opens nothing and returns the root's duplicate, and
  // "a/b" opens "a" and then "b" inside it.
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    int fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // With O_NOFOLLOW|O_DIRECTORY, these errors mean the component is a link or not a folder, so
      // they are reported as an unsafe path rather than an OS error.
      if (errno == ELOOP || errno == ENOTDIR)
        return journal_fail(JournalErrorCode::kUnsafePath, std::string(kUnsafeLinkText));
      return journal_fail(os_error_text(errno));
    }
    // Closes the parent only after the child is open, so each step opens relative to the folder
    // just reached.
    current.reset(fd);
    start = end + 1;
  }
  return current;
}

}  // namespace

std::string content_hash_hex(std::span<const std::uint8_t> bytes) {
  // One context per thread, reset for each file, instead of a new one per file.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  // thread_local gives each capture thread its own context, because concurrent digests cannot
  // share one EVP context. Each context is freed when its thread ends.
  thread_local Context context;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // Init_ex2 resets the reused context to SHA-256 before each file.
  EVP_DigestInit_ex2(context.ctx, sha256(), nullptr);
  EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(context.ctx, digest.data(), &len);
  // For SHA-256, len is 32, which gives 64 hex digits.
  return lower_hex(std::span<const unsigned char>(digest.data(), len));
}

JournalResult<JournalFileState> capture_file_state_at(int dir_fd, const char* name,
                                                      const struct stat& before) {
  // The skip checks use the caller's status, so links, special files and oversized files are
  // recorded without being opened.
  if (is_linked(before)) return skipped_state(before, "symbolic link/reparse point");
  if (!S_ISREG(before.st_mode)) return skipped_state(before, "special file");
  // The test is strict, so a file of exactly kMaxFileContent bytes is still read.
  if (static_cast<uint64_t>(before.st_size) > kMaxFileContent) {
    return skipped_state(before, "file exceeds 1 MiB");
  }
  struct stat opened {};
  auto handle = open_regular_file_at(dir_fd, name, before, opened);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Catches the entry being replaced between the caller's status read and the open.
  if (!same_identity(before, opened)) {
    return journal_fail(JournalErrorCode::kFileChangedDuringCapture,
                        "FILE_CHANGED_DURING_CAPTURE: opened file identity changed");
  }
  // One read of the expected size is enough: a file that grew meanwhile shows another size in
  // the status read after it.
  auto content = read_bounded(handle->get(), static_cast<uint64_t>(before.st_size));
  if (!content) return std::unexpected(std::move(content.error()));
  // The handle is closed before the second status read. That read goes by name, so a rename or
  // replacement of the entry during the read shows up.
  handle->reset();
  struct stat after {};
  if (::fstatat(dir_fd, name, &after, AT_SYMLINK_NOFOLLOW) != 0) {
    return journal_fail(os_error_text(errno));
  }
  // A short read, an identity change or a newly appeared link fails the capture. For example, a
  // 100-byte file truncated to 60 during the read returns 60 bytes and fails here.
  if (content->size() != static_cast<uint64_t>(before.st_size) || !same_identity(before, after) ||
      is_linked(after)) {
    return journal_fail(JournalErrorCode::kFileChangedDuringCapture,
                        std::string(kChangedWhileReading));
  }
  // The hash and the binary flag come from the exact bytes that the checks above tied to the
  // status.
  JournalFileState out;
  out.size = static_cast<uint64_t>(before.st_size);
  out.binary = is_binary(*content);
  out.hash = content_hash_hex(*content);
  out.content = std::move(*content);
  return out;
}

JournalResult<JournalFileState> capture_file_state_at(int dir_fd, const char* name) {
  struct stat before {};
  // Uses the entry's own status rather than its link target's, matching what the walk passes in.
  if (::fstatat(dir_fd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return journal_fail(os_error_text(errno));
  }
  return capture_file_state_at(dir_fd, name, before);
}

JournalResult<JournalFileState> capture_file_state(const fs::path& path) {
  // AT_FDCWD resolves a relative path against the current directory; an absolute path ignores the
  // descriptor.
  return capture_file_state_at(AT_FDCWD, path.c_str());
}

namespace {

// Files are read and hashed in batches on a few threads; the walk itself stays in order.
constexpr std::size_t kCaptureThreads = 4;
constexpr std::size_t kFilesPerThread = 32;  // fewer files are not worth a thread
constexpr std::size_t kBatchFiles = 512;
constexpr std::uint64_t kBatchBytes = 8u << 20;  // bounds the bytes held by one batch

struct FileJob {
  // Each job holds a shared folder handle, so the folder stays open after the walk moves on.
  std::shared_ptr<const platform::UniqueFd> folder;  // open while its files are read
  std::string name;
  struct stat status {};
  std::string journal_path;
  // Empty until capture_batch fills it. take_batch dereferences it directly, so every job must
  // have been processed first.
  std::optional<JournalResult<JournalFileState>> state;
};

void capture_batch(std::vector<FileJob>& jobs) {
  std::atomic<std::size_t> next{0};
  auto work = [&jobs, &next] {
    // Threads take indices from one atomic counter, so each job is captured by exactly one thread
    // and only that thread writes its state.
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      auto& job = jobs[i];
      job.state = capture_file_state_at(job.folder->get(), job.name.c_str(), job.status);
    }
  };
  // One thread for each started group of 32 files, capped at four and counting the caller. 100
  // jobs give 4 threads and so three helpers; 20 jobs give one thread and no helper.
  const auto threads =
      std::min(kCaptureThreads, (jobs.size() + kFilesPerThread - 1) / kFilesPerThread);
  // A jthread joins when destroyed, so every helper finishes before capture_batch returns and all
  // states are visible to the caller.
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer helpers
    }
  }
  // The calling thread works as well, so the batch completes even if no helper could be started.
  work();
}

}  // namespace

JournalResult<WorkspaceSnapshot> snapshot_workspace(const fs::path& root,
                                                    const SnapshotLimits& limits) {
  if (auto ok = check_workspace_root(root); !ok) return std::unexpected(std::move(ok.error()));
  // O_NOFOLLOW makes the open fail if the root itself is a link.
  platform::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) return journal_fail(os_error_text(errno));

  struct Pending {
    std::string relative;  // "" for the root
    int level;
  };
  // The stack gives depth-first order. level counts folders below the root, which is level 0.
  std::vector<Pending> stack{{"", 0}};
  // entries counts every kept listing entry, folders included; files counts entries that are not
  // folders; total counts the content bytes stored.
  uint64_t entries = 0;
  uint64_t files = 0;
  uint64_t total = 0;
  WorkspaceSnapshot out;
  std::vector<FileJob> batch;
  uint64_t batch_bytes = 0;
  // Reads the batch and takes its states in walk order: the first failure is the one a
  // file-by-file walk would have met.
  auto take_batch = [&]() -> JournalResult<void> {
    capture_batch(batch);
    for (auto& job : batch) {
      auto& state = *job.state;
      if (!state) return std::unexpected(std::move(state.error()));
      uint64_t length = state->content ? state->content->size() : 0;
      // With total at 16777000, a 500-byte file makes 16777500, which is over the default
      // 16777216, so the snapshot fails.
      if (total + length > limits.max_total_content) {
        return journal_fail(JournalErrorCode::kTotalLimit,
                            "TOTAL_LIMIT: snapshot exceeds 16 MiB; narrow the workspace");
      }
      total += length;
      out.emplace(std::move(job.journal_path), std::move(*state));
    }
    // Clearing drops the jobs' references to their folder handles.
    batch.clear();
    batch_bytes = 0;
    return {};
  };
  // A failure of the walk comes after those of the files it has already passed.
  auto fail = [&](JournalError error) -> JournalResult<WorkspaceSnapshot> {
    // If the flushed batch fails, that file error is returned instead of the walk error.
    if (auto taken = take_batch(); !taken) return std::unexpected(std::move(taken.error()));
    return std::unexpected(std::move(error));
  };
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    // With max_depth 64, a folder at level 65 fails and a folder at level 64 is still listed.
    if (folder.level > limits.max_depth) {
      return fail(
          JournalError(JournalErrorCode::kScanLimit,
                       "SCAN_LIMIT: directory depth exceeds " + std::to_string(limits.max_depth)));
    }
    // The root must still be the folder the journal was opened on.
    if (auto ok = check_workspace_root(root); !ok) return fail(std::move(ok.error()));
    // Each folder is reopened from the root, component by component, so the stack holds only paths
    // and no open handles.
    auto opened = open_folder(root_fd.get(), folder.relative);
    if (!opened) {
      // Only an unsafe-path failure keeps its code; any other open failure becomes a plain read
      // error that names the folder.
      if (opened.error().code() == JournalErrorCode::kUnsafePath)
        return fail(std::move(opened.error()));
      return fail(JournalError("read " + (root / folder.relative).string()));
    }
    auto dir_fd = std::make_shared<const platform::UniqueFd>(std::move(*opened));
    // fdopendir takes ownership of its descriptor, so a duplicate is listed and dir_fd stays
    // usable for fstatat and the captures.
    platform::UniqueFd list_fd(::fcntl(dir_fd->get(), F_DUPFD_CLOEXEC, 0));
    DIR* dir = list_fd ? ::fdopendir(list_fd.get()) : nullptr;
    if (dir == nullptr) return fail(JournalError("read " + (root / folder.relative).string()));
    list_fd.release();  // the listing owns it now
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir_guard(dir);
    for (;;) {
      // readdir returns null both at the end and on error, and only errno tells them apart, so
      // errno is cleared before each call.
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return fail(JournalError(os_error_text(errno)));
        break;
      }
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      // Tested before the ignore rule, so even an ignored entry with a non-UTF-8 name fails the
      // whole snapshot.
      if (!utf8::is_valid(name)) {
        return fail(JournalError(JournalErrorCode::kUnsupportedPath,
                                 "UNSUPPORTED_PATH: workspace contains a non-UTF8 file name"));
      }
      if (is_ignored_name(name) || name.starts_with(kRestoreTempPrefix)) continue;
      // With max_entries 10000, the 10001st kept entry fails, whether it is a folder or a file.
      if (++entries > limits.max_entries) {
        return fail(JournalError(
            JournalErrorCode::kScanLimit,
            "SCAN_LIMIT: more than " + std::to_string(limits.max_entries) + " entries"));
      }
      std::string journal_path =
          folder.relative.empty() ? std::string(name) : folder.relative + "/" + std::string(name);
      if (auto valid = validate_journal_path(journal_path); !valid) {
        return fail(std::move(valid.error()));
      }
      struct stat st {};
      // Link-level status, so a link to a folder is not pushed and is handed to the capture as a
      // non-folder.
      if (::fstatat(dir_fd->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(JournalError(os_error_text(errno)));
      }
      // Folders are not counted as files. Because of the stack, a folder is listed after the
      // current folder's listing ends.
      if (S_ISDIR(st.st_mode)) {
        stack.push_back({std::move(journal_path), folder.level + 1});
        continue;
      }
      // Tested before the increment, so with max_files 2000 the 2001st file fails.
      if (files >= limits.max_files) {
        return fail(JournalError(JournalErrorCode::kFileLimit,
                                 "FILE_LIMIT: more than " + std::to_string(limits.max_files) +
                                     " files; narrow the workspace"));
      }
      ++files;
      batch.push_back({dir_fd, std::string(name), st, std::move(journal_path), std::nullopt});
      // Only files small enough to be read count toward the byte budget, because larger ones are
      // skipped without content.
      if (static_cast<uint64_t>(st.st_size) <= kMaxFileContent) batch_bytes += st.st_size;
      // For example, 16 files of 600000 bytes make 9600000, which is over 8388608, so the batch
      // flushes at 16 files instead of 512.
      if (batch.size() >= kBatchFiles || batch_bytes >= kBatchBytes) {
        if (auto taken = take_batch(); !taken) return std::unexpected(std::move(taken.error()));
      }
    }
  }
  // Flushes whatever remains after the walk. A workspace with no files yields an empty snapshot.
  if (auto taken = take_batch(); !taken) return std::unexpected(std::move(taken.error()));
  return out;
}

JournalResult<WorkspaceSnapshot> snapshot_workspace(const JournalDb& db,
                                                    const SnapshotLimits& limits) {
  return snapshot_workspace(db.workspace, limits);
}

}  // namespace vv::file_journal
