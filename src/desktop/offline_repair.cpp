/*
 * Repairs the bundled Python runtime from a ZIP in the installer cache and rechecks the runtime
 * afterwards. The repair reads the versioned manifest and hashes the archive against it. It then
 * counts and vets every entry without writing, and builds a repaired copy in a staging folder
 * beside the Python folder: hard links of the old files, with the extracted entries written
 * through temporary names. One rename then swaps that copy in. The bootstrap command either
 * installs every target online or, when offline only and a Python diagnostic fails, runs that
 * repair on the blocking pool and then rechecks.
 */
#include "desktop/offline_repair.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/app_config.hpp"
#include "desktop/runtime_diagnostics.hpp"
#include "desktop/runtime_probes.hpp"
#include "host/app_handle.hpp"
#include "platform/archive_api.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/fd_io.hpp"
#include "platform/folders.hpp"
#include "platform/runtime_tools.hpp"
#include "platform/unique_fd.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::desktop {
namespace fs = std::filesystem;
namespace {

using platform::libarchive;

// The manifest is capped at 1048576 bytes; kUnit is the 65536-byte buffer used for manifest reads,
// archive reads and extraction writes.
constexpr std::size_t kManifestLimit = 1048576;
constexpr std::size_t kUnit = 65536;
// Hashing and the writing pass share this budget, measured from one start point on the steady
// clock the options carry.
constexpr auto kBudget = std::chrono::seconds(60);
// Limits that refuse an archive before anything is written: at most 30000 entries, and at most
// 2147483648 bytes summed over the sizes the entries declare.
constexpr std::size_t kMaxEntries = 30000;
constexpr std::uint64_t kMaxExpanded = 2147483648ULL;
// Path of the archive under the payload folder; the manifest record must carry the same path once
// backslashes become slashes.
constexpr const char* kArchivePath = "runtime/python-runtime.zip";
// Staging folders inside the runtime root are named with this prefix plus a UUID; any left from an
// earlier run are removed before a new one is made.
constexpr const char* kStagingPrefix = "python.repair-";
constexpr const char* kBadPath = "ZIP 含越界或非法路径";
constexpr const char* kBusy = "运行环境被占用或不可写，请关闭相关任务后重试";
constexpr const char* kRecheckPassed = "严格离线复检通过；未联网、未删除用户数据。";
constexpr auto kDependencyCheckLimit = std::chrono::seconds(60);

using Fail = std::unexpected<std::string>;

// Frees the libarchive reader when an Archive leaves scope, so every early return in the passes
// releases it.
struct ArchiveCloser {
  void operator()(struct archive* a) const { libarchive().read_free(a); }
};
using Archive = std::unique_ptr<struct archive, ArchiveCloser>;

// A reader over the payload archive from its start (the central directory's order).
Archive open_zip(int fd) {
  // Each pass reopens a reader on the same descriptor, so the offset must be rewound first; a
  // failed rewind answers null, just like a failed open.
  if (::lseek(fd, 0, SEEK_SET) != 0) return nullptr;
  Archive a(libarchive().read_new());
  // Both readers: the directory reader wins for every archive with entries; the streaming one
  // only bids alone on an empty archive, which the directory reader does not take.
  libarchive().read_support_format_zip(a.get());
  if (libarchive().read_open_fd(a.get(), fd, kUnit) != ARCHIVE_OK) return nullptr;
  return a;
}

// The next entry: 1 one was read, 0 the end, -1 a failure.
int next_entry(struct archive* a, struct archive_entry** entry) {
  int r = libarchive().read_next_header(a, entry);
  if (r == ARCHIVE_EOF) return 0;
  // A warning still counts as a read entry; only results below ARCHIVE_WARN, or an entry without a
  // path name, count as failures.
  if (r < ARCHIVE_WARN || !libarchive().entry_pathname(*entry)) return -1;
  return 1;
}

bool is_drive_prefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

// A name that leaves the Python folder: a NUL, a drive or root, or a ".." that climbs above.
bool leaves_folder(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || is_drive_prefix(name)) return true;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
  // Parts that go down are counted against parts that climb. Example: "a/../b" passes, while
  // "../x" and "a/../../x" each reach a ".." when plain is not above up. Plain is never decreased,
  // so the test is conservative.
  int plain = 0;
  int up = 0;
  while (!name.empty()) {
    const auto cut = name.find_first_of("/\\");
    const auto part = name.substr(0, cut);
    name = cut == std::string_view::npos ? std::string_view{} : name.substr(cut + 1);
    // Empty parts from doubled separators, and "." parts, neither climb nor descend.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (plain <= up) return true;
      ++up;
    } else {
      ++plain;
    }
  }
  return false;
}

bool is_folder_entry(struct archive_entry* e) {
  const std::string_view name = libarchive().entry_pathname(e);
  // A trailing separator or a directory file type each mark the entry as a folder.
  return name.ends_with('/') || name.ends_with('\\') || libarchive().entry_filetype(e) == AE_IFDIR;
}

// The path and each ancestor that exists, examined without following links.
bool passes_through_link(const fs::path& target) {
  // Walks from the full path up to its root, so a link anywhere on the way is found and not only
  // one at the end; parts that do not exist yet fail lstat and are passed over.
  for (fs::path p = target;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    if (!p.has_relative_path()) return false;
  }
}

// Opens (creating when missing) each folder of `relative` under the open folder `base`, never
// through a link: the check and the write cannot be split by a swap.
std::expected<platform::UniqueFd, int> open_folder_chain(int base, const fs::path& relative) {
  // The loop works on a duplicate, so the caller's base descriptor stays open and unchanged while
  // current is reset; an empty relative path answers that duplicate.
  platform::UniqueFd current(::dup(base));
  if (!current) return std::unexpected(errno);
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // O_NOFOLLOW together with O_DIRECTORY makes a link in the chain fail the open instead of
    // being followed.
    int fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is tolerated so that a folder made by someone else in the meantime is still opened,
      // under the same no-link check.
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(errno);
      }
      fd = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(errno);
    current.reset(fd);
  }
  return current;
}

// Hard links of the current Python folder's files (links and folders recreated) in `to`.
bool clone_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Any iteration or status error ends the loop and fails the clone; the caller then drops the
  // staging folder.
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    // Lexically: the entry itself, never where a link in it leads.
    const fs::path target = to / it->path().lexically_relative(from);
    const auto status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), target, ec);
    } else if (fs::is_directory(status)) {
      // The two-argument form copies the attributes of the source folder onto the new one.
      fs::create_directory(target, it->path(), ec);
    } else if (fs::is_regular_file(status)) {
      // Hard links share the old files' data without copying. Because stage_file renames a fresh
      // file over each name, the linked originals in the live folder are never written through.
      // When linking fails, the file is copied instead.
      fs::create_hard_link(it->path(), target, ec);
      if (ec) {
        ec.clear();
        fs::copy_file(it->path(), target, ec);
      }
    }
    if (ec) return false;
  }
  return !ec;
}

void remove_leftover_staging(const fs::path& root) {
  std::error_code ec;
  // Removal errors are ignored; a leftover that cannot be removed does not stop the repair.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kStagingPrefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

struct Manifest {
  std::string sha256;
};

// Reads and checks the manifest: the Python archive's digest, or the refusal.
std::expected<Manifest, std::string> read_manifest(const fs::path& file,
                                                   const std::string& version) {
  // O_NOFOLLOW makes a link at the manifest path fail with ELOOP, which is reported as not a
  // regular file. O_NONBLOCK keeps the open from waiting on a FIFO, which fstat then rejects.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return Fail("离线载荷清单大小超限或不是普通文件");
    return Fail(std::string("没有本版本完整离线载荷。") + kOfflineRepairHint);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail("无法读取离线载荷清单");
  if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > kManifestLimit) {
    return Fail("离线载荷清单大小超限或不是普通文件");
  }
  std::string text;
  std::vector<char> buffer(kUnit);
  // Each append is clipped to the limit plus one minus the current size, so the text grows to at
  // most 1048577 bytes. Growth after fstat therefore still ends in the size refusal below.
  while (text.size() <= kManifestLimit) {
    auto n = platform::read_fd(fd.get(), buffer);
    if (!n) return Fail("无法读取离线载荷清单");
    if (*n == 0) break;
    text.append(buffer.data(), std::min(*n, kManifestLimit + 1 - text.size()));
  }
  if (text.size() > kManifestLimit) return Fail("离线载荷清单大小超限");
  std::string_view body = text;
  // A leading UTF-8 byte order mark is dropped before parsing.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail("离线载荷清单无效");
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
    return Fail("离线载荷版本缺失");
  }
  if (doc["version"].get<std::string>() != version) return Fail("离线载荷版本不匹配，拒绝修复");
  const nlohmann::json* python = nullptr;
  // Only the first record whose normalized path equals the archive path counts; malformed records
  // are skipped, not refused.
  if (doc.contains("files") && doc["files"].is_array()) {
    for (const auto& f : doc["files"]) {
      if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) continue;
      std::string path = f["path"].get<std::string>();
      std::replace(path.begin(), path.end(), '\\', '/');
      if (path == kArchivePath) {
        python = &f;
        break;
      }
    }
  }
  if (!python) return Fail("离线载荷缺少 Python 记录");
  if (!python->contains("sha256") || !(*python)["sha256"].is_string()) {
    return Fail("Python 载荷缺少校验和");
  }
  return Manifest{(*python)["sha256"].get<std::string>()};
}

struct Staged {
  fs::path relative;
  bool folder = false;
};

// Writes one file entry into the staging folder through a temporary name.
std::expected<void, std::string> stage_file(struct archive* a, struct archive_entry* e, int staging,
                                            const fs::path& relative,
                                            const std::function<bool()>& late) {
  if (!relative.has_filename()) return Fail("目标路径无效");
  auto parent = open_folder_chain(staging, relative.parent_path());
  if (!parent) return Fail("创建目标目录失败");
  const std::string name = relative.filename().string();
  // The file is written under a fresh name, the final name with a "repair-" UUID extension, and
  // opened with O_EXCL, so an existing file is never opened or truncated.
  const std::string temp =
      platform::with_extension(relative.filename(), "repair-" + new_uuid_v4()).string();
  // Only the entry's permission bits are kept; an entry with none gets 0644.
  const mode_t mode =
      (libarchive().entry_perm(e) & 0777) ? (libarchive().entry_perm(e) & 0777) : 0644;
  platform::UniqueFd out(::openat(parent->get(), temp.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return Fail("无法写入修复文件");
  // Every failure after the temporary file exists leaves through this lambda, so the single unlink
  // below removes the partial file.
  auto written = [&]() -> std::expected<void, std::string> {
    std::vector<char> buffer(kUnit);
    for (;;) {
      // The budget is checked before each chunk, so a long entry cannot run far past it.
      if (late()) return Fail("离线修复超时");
      const la_ssize_t n = libarchive().read_data(a, buffer.data(), buffer.size());
      if (n < 0) return Fail("解压修复文件失败");
      if (n == 0) break;
      if (platform::write_fd_all(out.get(), std::string_view(buffer.data(), std::size_t(n)))) {
        return Fail("写入修复文件失败");
      }
    }
    if (out.close() != 0) return Fail("写入修复文件失败");
    // The rename replaces the final name in one step, including a hard link cloned from the old
    // folder.
    if (::renameat(parent->get(), temp.c_str(), parent->get(), name.c_str()) != 0) {
      return Fail(kBusy);
    }
    return {};
  }();
  if (!written) ::unlinkat(parent->get(), temp.c_str(), 0);
  return written;
}

}  // namespace

// Example: "lib\site/" becomes "lib/site". "a//b", "C:x", "a./b" and "b " are refused for the
// empty part, the colon, the trailing dot and the trailing space. Since "." and ".." end with a
// dot, they are refused too.
std::expected<fs::path, std::string> zip_entry_relative_path(std::string_view entry) {
  std::string name(entry);
  std::replace(name.begin(), name.end(), '\\', '/');
  // Only one trailing slash is removed: "a//" becomes "a/" and is then refused for its empty last
  // part.
  if (name.ends_with('/')) name.pop_back();
  if (name.find(':') != std::string::npos || name.empty()) return Fail(kBadPath);
  std::string_view rest = name;
  while (true) {
    const auto cut = rest.find('/');
    const auto part = rest.substr(0, cut);
    if (part.empty() || part.ends_with(' ') || part.ends_with('.')) return Fail(kBadPath);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return fs::path(name);
}

OfflineRepairOptions default_offline_repair_options(platform::Clock& clock) {
  OfflineRepairOptions options;
  options.runtime_root = platform::managed_runtime_root();
  options.version = std::string(config::kVersion);
  options.clock = &clock;
  return options;
}

std::expected<void, std::string> run_offline_python_repair(const OfflineRepairOptions& options) {
  std::error_code ec;
  const fs::path root = fs::absolute(options.runtime_root, ec);
  // The payload lives beside the runtime root, so the root needs a real parent; a root that cannot
  // be made absolute, or is a file system root, is refused.
  if (ec || !root.has_parent_path() || root.parent_path() == root) {
    return Fail("无法定位安装器缓存");
  }
  // Example: a root of /x/runtime gives /x/installer-cache/<version>/payload.
  const fs::path payload = root.parent_path() / "installer-cache" / options.version / "payload";
  const fs::path python = root / "python";
  platform::Clock& clock = *options.clock;
  const auto start = clock.steady_now();
  const std::function<bool()> late = [&] { return clock.steady_now() - start > kBudget; };

  auto manifest = read_manifest(payload / "payload.manifest.json", options.version);
  if (!manifest) return Fail(manifest.error());

  platform::UniqueFd zip(
      ::open((payload / kArchivePath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!zip) return Fail("Python 离线载荷不存在");
  // Hashing continues while the predicate holds; an ECANCELED error answers the time-out text, and
  // any other error answers the read failure.
  const auto digest = sha256_of_fd(zip.get(), [&] { return !late(); });
  if (!digest) return Fail(digest.error() == ECANCELED ? "离线校验超时" : "读取 Python 载荷失败");
  // The lengths must match and the comparison ignores ASCII case, so an upper-case manifest digest
  // still matches.
  if (digest->size() != manifest->sha256.size() ||
      !utf8::ascii_iequals(*digest, manifest->sha256)) {
    return Fail("Python 载荷 SHA-256 校验失败，未修改运行环境");
  }
  if (::lseek(zip.get(), 0, SEEK_SET) != 0) return Fail("载荷定位失败");

  // libarchive is loaded at run time; its load error text is passed through as the refusal.
  if (const auto& loaded = platform::load_libarchive(); !loaded) return Fail(loaded.error());
  // Open and count: any failure here means the file is no usable ZIP.
  std::size_t count = 0;
  {
    Archive a = open_zip(zip.get());
    if (!a) return Fail("Python 载荷不是有效 ZIP");
    struct archive_entry* e = nullptr;
    for (int r; (r = next_entry(a.get(), &e)) != 0;) {
      if (r < 0) return Fail("Python 载荷不是有效 ZIP");
      if (++count > kMaxEntries) return Fail("离线包文件数超限");
    }
  }
  // An archive with no entries leaves the runtime untouched and counts as success.
  if (count == 0) return {};

  // First pass: prove every entry; nothing is written.
  {
    Archive a = open_zip(zip.get());
    if (!a) return Fail("ZIP 目录损坏");
    std::uint64_t expanded = 0;
    struct archive_entry* e = nullptr;
    for (int r; (r = next_entry(a.get(), &e)) != 0;) {
      if (r < 0) return Fail("ZIP 目录损坏");
      const std::string_view name = libarchive().entry_pathname(e);
      // The raw name is tested before normalization; zip_entry_relative_path then refuses further
      // forms such as colons and trailing dots.
      if (leaves_folder(name)) return Fail("ZIP 含越界路径");
      auto relative = zip_entry_relative_path(name);
      if (!relative) return Fail(relative.error());
      if (libarchive().entry_filetype(e) == AE_IFLNK) return Fail("ZIP 含非法路径或符号链接");
      if (libarchive().entry_size_is_set(e)) {
        // Only declared sizes count, and a negative size counts as zero. The sum saturates at the
        // uint64 maximum instead of wrapping, so it still exceeds the limit.
        const auto size = std::uint64_t(std::max<la_int64_t>(0, libarchive().entry_size(e)));
        expanded = size > std::numeric_limits<std::uint64_t>::max() - expanded
                       ? std::numeric_limits<std::uint64_t>::max()
                       : expanded + size;
        if (expanded > kMaxExpanded) return Fail("离线包展开大小超限");
      }
      // Each entry's path in the live Python folder is checked for links before the staging folder
      // exists, since the clone reproduces those links in staging.
      if (passes_through_link(python / *relative)) return Fail("修复目标含符号链接或目录联接");
    }
  }

  // Second pass: the repaired folder is built beside the Python folder, then swapped in.
  remove_leftover_staging(root);
  const fs::path staging = root / (kStagingPrefix + new_uuid_v4());
  // Removes the whole staging folder and answers the refusal; every failure after the mkdir goes
  // through it.
  auto drop_staging = [&](std::string text) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return Fail(std::move(text));
  };
  struct stat python_st {};
  // A link at the Python path counts as no folder. Staging takes the live folder's permission bits
  // when one exists, otherwise 0755.
  const bool had_python = ::lstat(python.c_str(), &python_st) == 0 && S_ISDIR(python_st.st_mode);
  if (::mkdir(staging.c_str(), had_python ? (python_st.st_mode & 07777) : 0755) != 0) {
    return Fail("无法创建运行环境目录");
  }
  if (had_python && !clone_tree(python, staging)) return drop_staging("无法创建运行环境目录");
  // All entry writes go through this descriptor with openat, so they stay under the staging
  // folder.
  platform::UniqueFd staging_fd(
      ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging_fd) return drop_staging("无法创建运行环境目录");
  {
    Archive a = open_zip(zip.get());
    if (!a) return drop_staging("读取 ZIP 失败");
    struct archive_entry* e = nullptr;
    for (;;) {
      if (late()) return drop_staging("离线修复超时，请使用完整安装包");
      const int r = next_entry(a.get(), &e);
      if (r == 0) break;
      if (r < 0) return drop_staging("读取 ZIP 失败");
      // Names are normalized again here because this pass reads the archive anew.
      auto relative = zip_entry_relative_path(libarchive().entry_pathname(e));
      if (!relative) return drop_staging(relative.error());
      if (is_folder_entry(e)) {
        if (!open_folder_chain(staging_fd.get(), *relative)) {
          return drop_staging("无法创建运行环境目录");
        }
      } else if (auto staged = stage_file(a.get(), e, staging_fd.get(), *relative, late); !staged) {
        return drop_staging(staged.error());
      }
      // on_step is called once per written entry and once more after the swap.
      if (options.on_step) options.on_step();
    }
  }
  ::syncfs(staging_fd.get());
  // With an existing folder, RENAME_EXCHANGE swaps the two names atomically and leaves the old
  // folder under the staging name. Without one, RENAME_NOREPLACE fails rather than overwrite
  // something created at the Python path in the meantime.
  const unsigned swap = had_python ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, python.c_str(), swap) != 0) {
    return drop_staging(kBusy);
  }
  if (options.on_step) options.on_step();
  std::error_code ignored;
  fs::remove_all(staging, ignored);  // the old folder, now under the staging name
  return {};
}

// Both streams are made valid UTF-8 and trimmed, and the non-blank ones are joined by one newline.
// Example: an out of "  ok\n" and an empty err give "ok".
std::string process_output_text(const std::string& out, const std::string& err) {
  std::string text;
  for (const std::string* s : {&out, &err}) {
    const std::string valid = utf8::to_valid(*s);
    const auto trimmed = utf8::trim_white_space(valid);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += '\n';
    text += trimmed;
  }
  return text;
}

namespace {

std::vector<std::string> import_args() {
  std::vector<std::string> a;
  a.push_back("-c");
  // One interpreter run imports every module the runtime needs; a non-zero exit means at least one
  // import failed.
  a.push_back("import starlette, uvicorn, pydantic, cv2, numpy, imageio_ffmpeg");
  return a;
}

// Each diagnostic item becomes a report item with source "local", available and "ready" only when
// its status is "ok".
EnvironmentBootstrapReport recheck_report(const RuntimeDiagnosticsReport& diagnostics,
                                          std::string workspace_root) {
  EnvironmentBootstrapReport report;
  for (const auto& item : diagnostics.items) {
    const bool ok = item.status == "ok";
    report.items.push_back(EnvironmentBootstrapItem{item.key, item.name, ok, item.version,
                                                    std::nullopt, "local", ok ? "ready" : "missing",
                                                    item.details});
  }
  report.logs.push_back(kRecheckPassed);
  report.workspace_root = std::move(workspace_root);
  return report;
}

bool is_python_item(const RuntimeDiagnosticItem& item) {
  return item.key.starts_with("python");
}

}  // namespace

async::Task<std::expected<void, std::string>> check_python_dependencies(
    host::AppHandle& app, std::optional<std::filesystem::path> python) {
  using Kind = CapturedRun::Kind;
  ProbeRequest request;
  request.time_limit = kDependencyCheckLimit;
  // Uses the given interpreter, else the located runtime tool, else a bare "python" resolved by
  // the process launch.
  request.program =
      python ? *python : platform::locate_runtime_tool("python").value_or(fs::path("python"));
  request.args = import_args();
  auto run = co_await run_captured(app.runtime(), app.clock(), std::move(request));
  switch (run.kind) {
    case Kind::kNotStarted:
    case Kind::kStreamFailed:
      co_return Fail("Failed to run python dependency check: " + run.error.message());
    case Kind::kTimedOut:
      co_return Fail("Failed to run python dependency check: it ran past its time limit");
    case Kind::kExited:
      break;
  }
  // The exit output itself is the error text, so the caller sees which import failed.
  if (run.exit_code != 0) co_return Fail(process_output_text(run.out, run.err));
  co_return std::expected<void, std::string>{};
}

async::Task<std::expected<EnvironmentBootstrapReport, DesktopError>> run_environment_bootstrap(
    host::AppHandle& app, std::shared_ptr<state::AppState> state,
    std::optional<bool> offline_only) {
  using Result = std::expected<EnvironmentBootstrapReport, DesktopError>;
  auto failed = [](std::string text) -> Result {
    return std::unexpected(DesktopError(DesktopErrorCode::kFailed, std::move(text)));
  };
  std::string workspace_root;
  std::map<std::string, std::string> runtime_paths;
  {
    // The settings are copied under the lock, which is released before the long awaits that
    // follow.
    auto settings = co_await state->settings->lock();
    workspace_root = settings->workspace_root;
    runtime_paths = settings->runtime_paths;
  }
  // An unset flag counts as false, so only an explicit true takes the offline repair path.
  if (offline_only != true) {
    const fs::path program = platform::running_program().value_or(fs::path());
    std::vector<std::string> logs;
    ensure_workspace_folder(workspace_root, logs);
    // Installs run one after another and only append log lines, so one target's failure does not
    // stop the rest.
    for (const BootstrapTarget& target : bootstrap_targets()) {
      co_await install_bootstrap_target(app, program, target, logs);
    }
    co_return co_await build_environment_bootstrap_report(app, program, workspace_root,
                                                          std::move(logs));
  }

  auto diagnostics = co_await build_runtime_diagnostics_report(app, runtime_paths);
  const bool python_broken =
      std::any_of(diagnostics.items.begin(), diagnostics.items.end(),
                  [](const auto& i) { return is_python_item(i) && i.status != "ok"; });
  // The repair runs only when some Python item fails, and only for the bundled interpreter; a
  // non-blank custom path is refused before anything is touched.
  if (python_broken) {
    if (auto custom = runtime_paths.find("python");
        custom != runtime_paths.end() && !utf8::trim_white_space(custom->second).empty()) {
      co_return failed(
          "Python 使用自定义路径，请先在原有运行环境设置中切回内置 Python，再运行离线修复。");
    }
    const OfflineRepairOptions options = default_offline_repair_options(app.clock());
    std::optional<std::expected<void, std::string>> repaired;
    // An exception from the blocking task leaves repaired empty and answers the task-failure text;
    // an engaged error carries the repair's own message.
    try {
      repaired = co_await async::run_blocking([&] { return run_offline_python_repair(options); });
    } catch (...) {
      repaired.reset();
    }
    if (!repaired) co_return failed("离线修复任务失败");
    if (!*repaired) co_return failed(repaired->error());
  }
  // The diagnostics are rebuilt even when no repair ran, so the report reflects the runtime as it
  // is now.
  diagnostics = co_await build_runtime_diagnostics_report(app, runtime_paths);
  // The repair is judged by the Python items it repaired: an unrelated item (a missing
  // browser) is reported, but does not fail it.
  std::string still;
  for (const auto& item : diagnostics.items) {
    if (!is_python_item(item) || item.status == "ok") continue;
    if (!still.empty()) still += "、";
    still += item.name;
  }
  if (!still.empty()) {
    co_return failed("离线复检仍需处理：" + still + "。" + kOfflineRepairHint);
  }
  co_return recheck_report(diagnostics, std::move(workspace_root));
}

}  // namespace vv::desktop
