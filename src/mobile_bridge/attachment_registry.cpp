/*
 * Registers local files for mobile sharing and persists their records. prepare_attachment
 * validates the display name, canonicalizes the path and checks it against the workspace root. It
 * then stats, opens beneath the root, hashes and stats again, refusing the file if it changed
 * meanwhile. save_prepared_attachment writes the record as JSON under mobile_attachments via a
 * temporary file, keyed by the canonical attachment ID, and load_prepared_attachment reads it back
 * and checks it. adopt_old_attachment_records moves records from an older data folder into the
 * current one.
 */
#include "mobile_bridge/attachment_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include "mobile_bridge/device_identity.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/open_beneath.hpp"
#include "platform/unique_fd.hpp"
#include "store/main_db.hpp"
#include "util/hex.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::mobile_bridge {

namespace fs = std::filesystem;

// clang-format off
VV_JSON_SCHEMA(PreparedAttachment, "PreparedAttachment",
    json::field("path", &PreparedAttachment::path),
    json::field("name", &PreparedAttachment::name),
    json::field("mimeType", &PreparedAttachment::mime_type),
    json::field("size", &PreparedAttachment::size),
    json::field("sha256", &PreparedAttachment::sha256),
    json::field("modifiedNs", &PreparedAttachment::modified_ns))
// clang-format on

namespace {

// Upper bound on a stored record's file size, enforced when loading and when adopting old records.
constexpr std::size_t kMaxRecordBytes = 16384;
constexpr std::size_t kMaxNameScalars = 120;

// Rejects control bytes, DEL, '/', '\\' and ':', plus C1 controls U+0080 to U+009F, which UTF-8
// encodes as 0xC2 followed by 0x80 to 0x9F.
bool has_forbidden_name_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == ':' || c == '\\') return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// `inner` lies in `root` (or is it), compared component by component.
bool within(const fs::path& inner, const fs::path& root) {
  // Example: root /a/b contains /a/b/c but not /a/bc, because "b" and "bc" differ as whole
  // components; root /a/b/ ends in an empty component, which the second test accepts.
  auto [r, i] = std::mismatch(root.begin(), root.end(), inner.begin(), inner.end());
  // A trailing separator leaves an empty last component in the root.
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// Device and inode identify a file whatever path reached it, so a swap between two checks is
// detected.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Negative seconds, before the epoch, are refused; e.g. tv_sec 2 and tv_nsec 5 give 2000000005.
std::optional<std::uint64_t> modified_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const auto secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kBillion = 1'000'000'000;
  const auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  // Keeps secs * 1e9 + nanos from wrapping past the 64-bit maximum.
  if (secs > (kMax - nanos) / kBillion) return std::nullopt;
  return secs * kBillion + nanos;
}

std::optional<std::string> canonical_attachment_id(std::string_view text) {
  if (!validate_bridge_identifier(text)) return std::nullopt;
  std::string digits;
  // Stripping the prefix matters because the 'd' in "uuid" is a hex digit and would otherwise be
  // kept.
  for (char c : text.starts_with("urn:uuid:") ? text.substr(9) : text) {
    if (is_hex_digit(c)) digits += c;
  }
  std::string out = utf8::ascii_lower(digits);
  // Positions grow to account for dashes already inserted, so 32 digits come out in 8-4-4-4-12
  // groups.
  for (std::size_t at : {8u, 13u, 18u, 23u}) out.insert(at, 1, '-');
  return out;
}

bool is_shareable_display_name(std::string_view display_name) {
  if (!utf8::is_valid(display_name)) return false;
  // Validity is checked on the raw text, while the length limit and forbidden characters apply to
  // the trimmed name.
  const std::string_view name = utf8::trim_white_space(display_name);
  return !name.empty() && utf8::count_scalars(name) <= kMaxNameScalars &&
         !has_forbidden_name_char(name);
}

std::string attachment_mime_type(const fs::path& path) {
  const std::string name = path.filename().string();
  // Example: "Report.PDF" gives "pdf" and application/pdf, while "archive.tar.gz" gives "gz" and
  // falls through; a dot only at the start, as in ".bashrc", counts as no extension.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string ext = utf8::ascii_lower(std::string_view(name).substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"json", "application/json"},
      {"csv", "text/csv"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
  }};
  for (const auto& [key, type] : kTypes) {
    if (key == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::expected<fs::path, MobileBridgeError> attachment_root(const std::string& workspace_root,
                                                           bool skip_workspace_check) {
  // Root "/" puts every absolute canonical path within it, which turns the workspace check off.
  if (skip_workspace_check) return fs::path("/");
  std::error_code ec;
  // The root is canonicalized so within compares it with canonical file paths on equal terms.
  fs::path root = fs::canonical(workspace_root, ec);
  if (ec || workspace_root.empty()) return fail("Workspace is unavailable");
  return root;
}

std::expected<platform::UniqueFd, int> open_attachment_file(const fs::path& root,
                                                            const fs::path& path) {
  // EXDEV signals a path outside the root; otherwise open_beneath resolves the relative remainder
  // starting from the root.
  if (!within(path, root)) return std::unexpected(EXDEV);
  return platform::open_beneath(root, path.lexically_relative(root), O_RDONLY);
}

std::expected<PreparedAttachment, MobileBridgeError> prepare_attachment(
    const std::string& path, const std::string& display_name, const std::string& workspace_root,
    bool skip_workspace_check) {
  if (!is_shareable_display_name(display_name)) return fail("Invalid attachment display name");
  const std::string name(utf8::trim_white_space(display_name));
  // "." and ".." contain no forbidden characters, so they are refused separately.
  if (name == "." || name == "..") return fail("Invalid attachment display name");

  std::error_code ec;
  // canonical resolves links and fails for a missing file, which is reported as not found.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec || path.empty()) return fail("File not found");
  auto root = attachment_root(workspace_root, skip_workspace_check);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!within(canonical, *root)) return fail("File is outside the authorized workspace");

  struct stat before {};
  // This first stat fixes the identity, size and modification time that every later check compares
  // against.
  if (::stat(canonical.c_str(), &before) != 0) return fail("Cannot inspect file");
  if (!S_ISREG(before.st_mode)) return fail("Only regular files can be shared");
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (size > kMaxAttachmentBytes) return fail("File exceeds the 200 MiB mobile transfer limit");
  const auto mtime = modified_ns_of(before);
  if (!mtime) return fail("Invalid file timestamp");

  // The canonical path has no link left; one appearing on it now is a swap and is not followed.
  auto fd = open_attachment_file(*root, canonical);
  if (!fd) return fail("Cannot open file");
  struct stat opened {};
  // Comparing device and inode with the earlier stat refuses a file replaced between the stat and
  // the open.
  if (::fstat(fd->get(), &opened) != 0 || !same_file(opened, before)) {
    return fail("File changed during registration");
  }

  const auto sha256 = sha256_of_fd(fd->get());
  if (!sha256) return fail("Cannot read file");

  struct stat after {};
  // After hashing, the path must still name the same file, and the size and modification time read
  // through both the path and the descriptor must match the first readings, so a write during
  // hashing is refused.
  if (::stat(canonical.c_str(), &after) != 0 || ::fstat(fd->get(), &opened) != 0 ||
      !same_file(after, before) || static_cast<std::uint64_t>(after.st_size) != size ||
      static_cast<std::uint64_t>(opened.st_size) != size || modified_ns_of(after) != mtime ||
      modified_ns_of(opened) != mtime) {
    return fail("File changed during registration");
  }

  // The stored name is the trimmed one and the stored path is the canonical one.
  return PreparedAttachment{
      canonical.string(), name, attachment_mime_type(canonical), size, *sha256, *mtime};
}

std::expected<void, MobileBridgeError> save_prepared_attachment(
    const fs::path& data_dir, std::string_view attachment_id,
    const PreparedAttachment& attachment) {
  const auto id = canonical_attachment_id(attachment_id);
  if (!id) return fail("Invalid attachment ID");
  const fs::path folder = data_dir / "mobile_attachments";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Cannot create local attachment store");
  // A fresh UUID in the temp name keeps concurrent saves of the same ID from sharing a temp file.
  const fs::path temp = folder / (*id + "." + new_uuid_v4() + ".tmp");
  auto written =
      platform::replace_via_temp(temp, json::to_text(attachment), folder / (*id + ".json"));
  if (!written) {
    // Only a failed rename carries the operating system's error text; failures at earlier steps
    // get a generic message.
    if (written.error().step != platform::AtomicWriteFailure::Step::kRename) {
      return fail("Cannot save local attachment");
    }
    return fail("Cannot commit local attachment: " +
                platform::os_error_text(written.error().error_number));
  }
  return {};
}

std::expected<PreparedAttachment, MobileBridgeError> load_prepared_attachment(
    const fs::path& data_dir, std::string_view attachment_id) {
  const auto id = canonical_attachment_id(attachment_id);
  if (!id) return fail("Invalid attachment ID");
  // Building the file name from the canonical ID lets different spellings of one ID reach the same
  // record.
  const fs::path file = data_dir / "mobile_attachments" / (*id + ".json");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail("Local attachment not found");
  // Size is checked with stat before reading, so an oversized record is never read into memory.
  if (st.st_size > static_cast<off_t>(kMaxRecordBytes)) {
    return fail("Invalid local attachment record");
  }
  auto text = platform::read_file(file);
  if (!text) return fail("Cannot read local attachment");
  auto record = json::from_text<PreparedAttachment>(*text);
  // Checks the parsed record: the path must be absolute, the size within the transfer limit, and
  // the hash exactly 64 hex digits.
  if (!record || !record->path.starts_with('/') || record->size > kMaxAttachmentBytes ||
      !is_hex(record->sha256, 64)) {
    return fail("Invalid local attachment record");
  }
  return std::move(*record);
}

fs::path mobile_data_folder() {
  return store::main_data_folder();
}

std::size_t adopt_old_attachment_records(const fs::path& old_dir, const fs::path& data_dir) {
  const fs::path from = old_dir / "mobile_attachments";
  const fs::path to = data_dir / "mobile_attachments";
  std::error_code ec;
  // symlink_status does not follow links, so a source that is a link to a directory is left alone,
  // as is a source equal to the destination.
  if (from == to || !fs::is_directory(fs::symlink_status(from, ec))) return 0;
  std::size_t moved = 0;
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    const fs::path file = entry.path();
    const std::string name = file.filename().string();
    if (!name.ends_with(".json") || !fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    const auto id = canonical_attachment_id(std::string_view(name).substr(0, name.size() - 5));
    // Only files whose names are already in canonical form move, and an existing destination
    // record is never overwritten.
    if (!id || *id + ".json" != name || fs::exists(fs::symlink_status(to / name, ec))) continue;
    auto text = platform::read_file(file, kMaxRecordBytes);
    if (!text) {
      log::warn(kMobileLogTarget, "An old attachment record could not be read; it stays",
                {{"path", file.string()}});
      continue;
    }
    fs::create_directories(to, ec);
    const fs::path temp = to / (*id + "." + new_uuid_v4() + ".tmp");
    if (!platform::replace_via_temp(temp, *text, to / name)) {
      log::warn(kMobileLogTarget, "An old attachment record could not be moved; it stays",
                {{"path", file.string()}});
      continue;
    }
    // The source is removed only after the new copy has been committed, so a failure leaves the
    // old record in place.
    fs::remove(file, ec);
    ++moved;
  }
  // Removing a non-empty directory fails and the error is ignored, so the folder goes only when
  // every record has moved.
  fs::remove(from, ec);  // only when nothing stayed
  if (moved > 0) {
    log::info(kMobileLogTarget, "Moved attachment records to the application data folder",
              {{"count", std::to_string(moved)}});
  }
  return moved;
}

}  // namespace vv::mobile_bridge
