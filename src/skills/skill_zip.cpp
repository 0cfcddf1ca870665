/*
 * Checks an untrusted skill ZIP held in memory and then unpacks it. validate_skill_zip walks the
 * raw central directory itself for the entry count, extra fields and encryption bit, then
 * cross-checks libzip's view of each entry for path safety, file type, size caps, case collisions
 * and a single manifest, and returns a ZipPlan. unpack_skill_zip reopens the same bytes and
 * follows that plan. It writes only the entries under the manifest's folder into the payload
 * directory, using exclusive no-follow creation, and returns the manifest bytes. The plan must
 * come from validating the same archive, because unpacking addresses entries by the plan's
 * positions and compares the bytes it reads with the plan's sizes.
 */
#include "skills/skill_zip.hpp"

#include <fcntl.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"
#include "platform/zip_api.hpp"
#include "util/utf8.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using Err = SkillsError;

// Upper-cases using ICU's root locale, so no language-specific casing rules apply.
std::string unicode_upper(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The stem is the text before the first dot, trimmed and upper-cased, so "con.txt", " Nul " and
// "lpt1.log" all match. COM and LPT need exactly one digit or superscript digit after them, so
// "COM10" does not match.
bool reserved_device_name(std::string_view component) {
  const size_t dot = component.find('.');
  const std::string stem = unicode_upper(utf8::trim_white_space(component.substr(0, dot)));
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"}) {
    if (stem == r) return true;
  }
  if (stem.starts_with("COM") || stem.starts_with("LPT")) {
    const std::string_view rest = std::string_view(stem).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    if (rest == "¹" || rest == "²" || rest == "³") return true;
  }
  return false;
}

// Refuses empty names, "." and "..", a trailing dot or space, bytes that are not UTF-8, C0 and C1
// controls, any of <>:"|?*, and reserved device names.
bool unsafe_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return true;
  if (c.ends_with('.') || c.ends_with(' ')) return true;
  auto scalars = utf8::scalars_of(c);
  if (!scalars) return true;
  for (char32_t ch : *scalars) {
    if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) return true;
    if (std::u32string_view(U"<>:\"|?*").find(ch) != std::u32string_view::npos) return true;
  }
  return reserved_device_name(c);
}

// Little-endian readers; the caller must already know that 2, 4 or 8 bytes are in range.
uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t le64(const unsigned char* p) {
  return le32(p) | (uint64_t{le32(p + 4)} << 32);
}

// What the raw central directory says: the entry count and, per entry, the verdict on its
// extra field (empty when it passed).
struct RawDirectory {
  // Taken from the end record, or from the ZIP64 record when present; it is kept even when over
  // the cap.
  uint64_t count = 0;
  std::vector<std::string> extra_faults;
  std::vector<bool> encrypted;  // general-purpose flag bit 0
};

// Gives nullopt on any structural damage. The end record is searched backward from offset n-22,
// down to at most 65,535 comment bytes before it. The loop starts one past that offset and
// decrements before each test, so offset n-22 is checked first.
std::optional<RawDirectory> read_raw_directory(std::string_view archive, uint64_t max_entries) {
  const auto* d = reinterpret_cast<const unsigned char*>(archive.data());
  const size_t n = archive.size();
  if (n < 22) return std::nullopt;
  size_t eocd = std::string_view::npos;
  const size_t lowest = n > 22 + 65535 ? n - 22 - 65535 : 0;
  for (size_t at = n - 22 + 1; at-- > lowest;) {
    if (le32(d + at) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string_view::npos) return std::nullopt;
  uint64_t count = le16(d + eocd + 10);
  uint64_t cd_size = le32(d + eocd + 12);
  uint64_t cd_offset = le32(d + eocd + 16);
  // A saturated field plus a locator 20 bytes before the end record sends the reader to the ZIP64
  // record. Its offset sits at locator bytes 8 to 15, and all 56 of its bytes must lie inside the
  // archive.
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd >= 20 &&
      le32(d + eocd - 20) == 0x07064b50) {
    const uint64_t z64 = le64(d + eocd - 20 + 8);
    if (z64 > n || n - z64 < 56 || le32(d + z64) != 0x06064b50) return std::nullopt;
    count = le64(d + z64 + 32);
    cd_size = le64(d + z64 + 40);
    cd_offset = le64(d + z64 + 48);
  }
  RawDirectory out;
  out.count = count;
  // An oversized count returns before the walk, so a huge count never drives the loop.
  if (count > max_entries) return out;  // the caller refuses it by count
  // Written as cd_size > n - cd_offset so the bounds test cannot overflow.
  if (cd_offset > n || cd_size > n - cd_offset) return std::nullopt;
  size_t at = cd_offset;
  const size_t end = cd_offset + cd_size;
  for (uint64_t i = 0; i < count; ++i) {
    // Each header is 46 fixed bytes followed by the name, extra field and comment, whose lengths
    // sit at offsets 28, 30 and 32.
    if (end - at < 46 || le32(d + at) != 0x02014b50) return std::nullopt;
    const size_t name_len = le16(d + at + 28);
    const size_t extra_len = le16(d + at + 30);
    const size_t comment_len = le16(d + at + 32);
    if (end - at - 46 < name_len + extra_len + comment_len) return std::nullopt;
    const unsigned char* extra = d + at + 46 + name_len;
    std::string fault;
    size_t left = extra_len;
    const unsigned char* p = extra;
    // The extra field is a chain of records, each with a 4-byte id and size header. The two ids
    // named here, or a record overrunning the rest, give the link fault; 1 to 3 leftover bytes
    // mark it truncated.
    while (left >= 4) {
      const uint16_t id = le16(p);
      const uint16_t size = le16(p + 2);
      if (id == 0x000d || id == 0x756e || size > left - 4) {
        fault = "Unsupported ZIP link metadata";
        break;
      }
      p += 4 + size;
      left -= 4 + size;
    }
    if (fault.empty() && left > 0) fault = "Truncated ZIP extra metadata";
    out.extra_faults.push_back(std::move(fault));
    out.encrypted.push_back((le16(d + at + 8) & 0x1) != 0);
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

struct ZipCloser {
  void operator()(zip_t* z) const { platform::libzip().discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// The source reads the caller's buffer with freep 0, so archive must outlive the handle. The
// source is freed here only when opening fails.
std::expected<ZipHandle, Err> open_zip(std::string_view archive) {
  const auto& loaded = platform::load_libzip();
  if (!loaded) return std::unexpected(Err{loaded.error()});
  const platform::ZipApi& zip = **loaded;
  zip_error_t error;
  zip.error_init(&error);
  zip_source_t* src = zip.source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!src) {
    Err e{zip.error_strerror(&error)};
    zip.error_fini(&error);
    return std::unexpected(std::move(e));
  }
  zip_t* z = zip.open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!z) {
    Err e{zip.error_strerror(&error)};
    zip.error_fini(&error);
    zip.source_free(src);
    return std::unexpected(std::move(e));
  }
  zip.error_fini(&error);
  return ZipHandle(z);
}

// The entry's Unix mode as the archive's maker system gives it; none without one.
std::optional<uint32_t> unix_mode(uint8_t opsys, uint32_t attributes) {
  // Zero attributes and maker systems other than Unix or DOS give no mode. Unix keeps the mode in
  // the high 16 bits. DOS maps its directory bit 0x10 to a directory or regular mode, and its
  // read-only bit clears write permission.
  if (attributes == 0) return std::nullopt;
  if (opsys == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (opsys == ZIP_OPSYS_DOS) {
    uint32_t mode = (attributes & 0x10) ? 0040775 : 0100664;
    if (attributes & 0x1) mode &= 0555;
    return mode;
  }
  return std::nullopt;
}

bool is_manifest_candidate(const std::string& path, bool is_dir, const ZipManifestRule& rule) {
  if (is_dir) return false;
  const size_t slashes = static_cast<size_t>(std::ranges::count(path, '/'));
  if (slashes > 1) return false;
  const std::string_view last =
      slashes == 0 ? std::string_view(path) : std::string_view(path).substr(path.find('/') + 1);
  return utf8::ascii_lower(last) == rule.file_name;
}

struct FileCloser {
  void operator()(zip_file_t* f) const { platform::libzip().fclose(f); }
};

// Reads up to `limit` bytes of one entry, handing each piece to `sink`; the number read.
template <class Sink>
std::expected<uint64_t, Err> read_entry(zip_t* z, uint64_t index, uint64_t limit, Sink&& sink) {
  const platform::ZipApi& zip = platform::libzip();
  std::unique_ptr<zip_file_t, FileCloser> file(zip.fopen_index(z, index, 0));
  if (!file) return std::unexpected(Err{zip.strerror(z)});
  std::array<char, 8192> buf;
  uint64_t total = 0;
  while (total < limit) {
    const uint64_t want = std::min<uint64_t>(buf.size(), limit - total);
    const zip_int64_t got = zip.fread(file.get(), buf.data(), want);
    if (got < 0) return std::unexpected(Err{zip.file_strerror(file.get())});
    if (got == 0) break;
    if (auto sunk = sink(std::string_view(buf.data(), static_cast<size_t>(got))); !sunk) {
      return std::unexpected(sunk.error());
    }
    total += static_cast<uint64_t>(got);
  }
  return total;
}

std::string os_error(int err) {
  return std::strerror(err);
}

}  // namespace

// Backslashes become separators before any check, so "a\..\b" is caught. A leading "/" is
// absolute, and only one trailing "/" is dropped, so "a//b" or "a//" leaves an empty component and
// is refused. An empty name is refused the same way.
std::expected<std::string, SkillsError> safe_zip_path(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.starts_with('/')) return std::unexpected(Err{"Absolute ZIP path: " + std::string(name)});
  if (s.ends_with('/')) s.pop_back();
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = s.find('/', start);
    const std::string_view c = std::string_view(s).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (unsafe_component(c)) {
      return std::unexpected(Err{"Unsafe ZIP path component: " + std::string(name)});
    }
    if (!out.empty()) out += '/';
    out += c;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::expected<ZipPlan, SkillsError> validate_skill_zip(std::string_view archive,
                                                       const ZipManifestRule& rule,
                                                       const ZipLimits& limits) {
  const std::string label(rule.label);
  if (archive.size() > limits.archive_bytes) {
    return std::unexpected(Err{label + " exceeds download size limit"});
  }
  // The raw count is checked before libzip builds its index, so an archive claiming too many
  // entries is refused cheaply.
  const auto raw = read_raw_directory(archive, limits.entries);
  if (raw && raw->count > limits.entries) {
    return std::unexpected(Err{label + " exceeds entry count limit"});
  }
  auto opened = open_zip(archive);
  if (!opened) {
    // A damaged extra field may be what the reader choked on: name it as such.
    if (raw) {
      for (const auto& fault : raw->extra_faults) {
        if (!fault.empty()) return std::unexpected(Err{fault});
      }
    }
    return std::unexpected(opened.error());
  }
  zip_t* z = opened->get();
  const platform::ZipApi& zip = platform::libzip();
  const zip_int64_t count = zip.get_num_entries(z, 0);
  if (count < 0) return std::unexpected(Err{zip.strerror(z)});
  if (static_cast<uint64_t>(count) > limits.entries) {
    return std::unexpected(Err{label + " exceeds entry count limit"});
  }
  // The raw walk must have succeeded and agree with libzip on the count, so raw verdict i belongs
  // to libzip entry i.
  if (!raw || raw->extra_faults.size() != static_cast<size_t>(count)) {
    return std::unexpected(Err{"Inconsistent ZIP central directory"});
  }
  ZipPlan plan;
  std::map<std::string, bool> keys;  // lower-cased path -> is_dir
  std::vector<size_t> candidates;
  uint64_t sum = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip.stat_init(&st);
    if (zip.stat_index(z, idx, 0, &st) != 0) return std::unexpected(Err{zip.strerror(z)});
    const std::string stored = st.name ? st.name : "";
    auto path = safe_zip_path(stored);
    if (!path) return std::unexpected(path.error());
    // Whether an entry is a directory comes only from a trailing separator in the stored name.
    const bool is_dir = stored.ends_with('/') || stored.ends_with('\\');
    uint8_t opsys = 0;
    uint32_t attributes = 0;
    if (zip.file_get_external_attributes(z, idx, 0, &opsys, &attributes) != 0) {
      return std::unexpected(Err{zip.strerror(z)});
    }
    // Encryption counts if either the raw flag bit or libzip's reported method says so.
    bool refuse = raw->encrypted[static_cast<size_t>(i)] ||
                  ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE);
    if (auto mode = unix_mode(opsys, attributes)) {
      const uint32_t type = *mode & 0170000;
      // The 0120000 mask catches link types. The type must also be none, regular or directory, and
      // must agree with the trailing separator.
      if ((*mode & 0120000) == 0120000) refuse = true;
      if (type != 0 && type != 0100000 && type != 0040000) refuse = true;
      if ((type == 0100000 && is_dir) || (type == 0040000 && !is_dir)) refuse = true;
    }
    // These two DOS attribute bits are refused whatever system made the entry.
    if (attributes & (0x400 | 0x8)) refuse = true;
    if (refuse) {
      return std::unexpected(
          Err{"ZIP links, special files and encrypted entries are not allowed: " + stored});
    }
    if (!raw->extra_faults[static_cast<size_t>(i)].empty()) {
      return std::unexpected(Err{raw->extra_faults[static_cast<size_t>(i)]});
    }
    const std::string key = utf8::to_lower(*path);
    // Keys are lower-cased, so "A.txt" and "a.txt" collide as duplicates.
    if (!keys.emplace(key, is_dir).second) {
      return std::unexpected(Err{"Duplicate/case-colliding ZIP path: " + key});
    }
    const bool candidate = is_manifest_candidate(*path, is_dir, rule);
    const uint64_t limit = candidate ? limits.manifest_bytes : limits.entry_bytes;
    if (candidate) candidates.push_back(plan.entries.size());
    const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // The running total of declared sizes is checked for wraparound before adding.
    if (sum + size < sum) return std::unexpected(Err{"ZIP size overflow"});
    sum += size;
    // A ratio past what deflate can reach on honest data marks a bomb even within the caps.
    const uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : size;
    // Example: a 2 MiB entry packed into 1 KiB has ratio 2,048 and is refused. Entries up to
    // manifest_bytes are exempt. Missing sizes count as 0, and a missing packed size falls back to
    // the size itself.
    const bool bomb = size > limits.manifest_bytes && size / std::max<uint64_t>(packed, 1) > 1024;
    // Directories must declare size 0; each file is capped by its own limit and the sum by
    // expanded_bytes.
    if (sum > limits.expanded_bytes || size > limit || (is_dir && size != 0) || bomb) {
      return std::unexpected(Err{label + " exceeds expanded size limit"});
    }
    plan.entries.push_back({std::move(*path), size, is_dir});
  }
  // Every ancestor prefix of every path is looked up. If any ancestor is a file, as with "a" and
  // "a/b", the archive is refused.
  for (const auto& [key, dir] : keys) {
    for (size_t slash = key.rfind('/'); slash != std::string::npos && slash > 0;
         slash = key.rfind('/', slash - 1)) {
      auto it = keys.find(key.substr(0, slash));
      if (it != keys.end() && !it->second) {
        return std::unexpected(Err{"ZIP file/directory path collision"});
      }
      if (slash == 0) break;
    }
  }
  // Exactly one candidate must exist; none and several give the rule's two texts.
  if (candidates.empty()) return std::unexpected(Err{std::string(rule.missing_text)});
  if (candidates.size() != 1) return std::unexpected(Err{std::string(rule.ambiguous_text)});
  plan.manifest_index = candidates.front();
  return plan;
}

std::expected<std::string, SkillsError> unpack_skill_zip(std::string_view archive,
                                                         const ZipPlan& plan,
                                                         const fs::path& payload,
                                                         const ZipManifestRule& rule,
                                                         const ZipLimits& limits) {
  const std::string& manifest_path = plan.entries.at(plan.manifest_index).path;
  const size_t cut = manifest_path.rfind('/');
  // The manifest's folder becomes the payload root; a manifest at the top unpacks everything.
  const std::string folder = cut == std::string::npos ? "" : manifest_path.substr(0, cut);
  auto opened = open_zip(archive);
  if (!opened) return std::unexpected(opened.error());
  zip_t* z = opened->get();
  std::string manifest;
  uint64_t total = 0;
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const ZipEntryPlan& e = plan.entries[i];
    std::optional<std::string> rel;
    if (folder.empty()) {
      rel = e.path;
    } else if (e.path.size() > folder.size() + 1 && e.path.starts_with(folder) &&
               e.path[folder.size()] == '/') {
      rel = e.path.substr(folder.size() + 1);
    }
    std::error_code ec;
    if (e.is_dir) {
      // Directories outside the folder are skipped without reading.
      if (!rel) continue;
      fs::create_directories(payload / *rel, ec);
      if (ec) return std::unexpected(Err{ec.message()});
      continue;
    }
    std::expected<uint64_t, Err> read;
    // The manifest is buffered whole and written only after a successful read, always under
    // rule.payload_name at the payload top. O_EXCL and O_NOFOLLOW make the open fail on an
    // existing file or link. Its size is checked only after writing, at the shared test below.
    if (i == plan.manifest_index) {
      read = read_entry(z, i, e.size + 1, [&](std::string_view piece) -> std::expected<void, Err> {
        manifest.append(piece);
        return {};
      });
      if (read) {
        platform::UniqueFd fd(::open((payload / rule.payload_name).c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return std::unexpected(Err{os_error(errno)});
        int err = platform::write_fd_all(fd.get(), manifest);
        if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
        if (err != 0) return std::unexpected(Err{os_error(err)});
      }
    } else if (rel) {
      const fs::path target = payload / *rel;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return std::unexpected(Err{ec.message()});
      // Each file is created exclusively and without following links, mode 0600, then streamed
      // piece by piece.
      platform::UniqueFd fd(
          ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd) return std::unexpected(Err{os_error(errno)});
      read =
          read_entry(z, i, e.size + 1, [&fd](std::string_view piece) -> std::expected<void, Err> {
            if (int err = platform::write_fd_all(fd.get(), piece)) {
              return std::unexpected(Err{os_error(err)});
            }
            return {};
          });
      const bool synced = ::fsync(fd.get()) == 0;
      // errno is captured right after fsync, before anything else can overwrite it. A read error
      // takes precedence below.
      const int err = errno;
      if (read && !synced) return std::unexpected(Err{os_error(err)});
    } else {
      // Entries outside the folder are still read and discarded, so their real sizes count toward
      // the total and are checked against their declared sizes.
      read = read_entry(z, i, e.size + 1,
                        [](std::string_view) -> std::expected<void, Err> { return {}; });
    }
    if (!read) return std::unexpected(read.error());
    if (total + *read < total) return std::unexpected(Err{"ZIP size overflow"});
    total += *read;
    // The bytes read must equal the declared size exactly, and the running total must stay within
    // expanded_bytes.
    if (*read != e.size || total > limits.expanded_bytes) {
      return std::unexpected(Err{"ZIP expanded size does not match declared size"});
    }
  }
  return manifest;
}

}  // namespace vv::skills
