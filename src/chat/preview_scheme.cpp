#include "chat/preview_scheme.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"
#include "util/utf8.hpp"

namespace vv::chat {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlain = "text/plain";

struct MimeRow {
  std::string_view extensions;  // blank-separated
  std::string_view type;
};

constexpr std::array kMimeTypes{
    MimeRow{"htm html", "text/html; charset=utf-8"},
    MimeRow{"js mjs", "text/javascript; charset=utf-8"},
    MimeRow{"css", "text/css; charset=utf-8"},
    MimeRow{"md txt", "text/plain; charset=utf-8"},
    MimeRow{"json map", "application/json"},
    MimeRow{"svg", "image/svg+xml"},
    MimeRow{"png", "image/png"},
    MimeRow{"jpg jpeg", "image/jpeg"},
    MimeRow{"gif", "image/gif"},
    MimeRow{"webp", "image/webp"},
    MimeRow{"avif", "image/avif"},
    MimeRow{"ico", "image/x-icon"},
    MimeRow{"ttf", "font/ttf"},
    MimeRow{"otf", "font/otf"},
    MimeRow{"woff", "font/woff"},
    MimeRow{"woff2", "font/woff2"},
    MimeRow{"mp4", "video/mp4"},
    MimeRow{"webm", "video/webm"},
    MimeRow{"mp3", "audio/mpeg"},
    MimeRow{"wav", "audio/wav"},
    MimeRow{"pdf", "application/pdf"},
};

PreviewResponse refuse(int status, std::string_view body) {
  return preview_response(status, std::string(body), kPlain, false);
}

// An unsigned decimal number as a Range bound: digits only, one leading "+" allowed.
std::optional<std::uint64_t> range_bound(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// What the Range header asks for: the whole file, one range, or something not served (416).
struct RangeAsk {
  bool satisfiable = true;
  std::optional<ByteRange> range;  // absent: the whole file
};

// No header, or a value that is not visible ASCII (tab allowed), asks for the whole file.
// Only one "bytes=first-[last]" range inside the file is served.
RangeAsk parse_range(const std::optional<std::string>& header, std::uint64_t size) {
  if (!header) return {};
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  const RangeAsk bad{.satisfiable = false, .range = std::nullopt};
  std::string_view value = *header;
  if (!value.starts_with("bytes=")) return bad;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return bad;
  auto first = range_bound(value.substr(0, dash));
  if (!first) return bad;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (auto rest = value.substr(dash + 1); !rest.empty()) {
    auto bound = range_bound(rest);
    if (!bound) return bad;
    last = *bound;
  }
  if (last < *first || last >= size) return bad;
  return {.satisfiable = true, .range = ByteRange{*first, last}};
}

// The resource path's parts: non-empty, without backslash, colon or NUL, not beginning with
// "/", no "." first part and no ".." part; later empty and "." parts are skipped.
std::optional<fs::path> resource_parts(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path out;
  bool first = true;
  while (true) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (part == ".." || (first && part == ".")) return std::nullopt;
    if (!part.empty() && part != ".") out /= fs::path(std::string(part));
    first = false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Opens `relative` below the open folder `root_fd` without following any link and without
// leaving the folder, even when a component is swapped for a link after the checks.
platform::UniqueFd open_beneath(int root_fd, const fs::path& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = platform::retry_on_eintr(
        [&] { return ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof(how)); });
    if (fd >= 0) return platform::UniqueFd(static_cast<int>(fd));
    if (errno == EAGAIN) continue;  // a rename raced the lookup
    if (errno != ENOSYS) return {};
    break;
  }
  // Kernels before 5.6: the last component at least is never a link; the identity check
  // after opening catches a file swapped in between.
  return platform::UniqueFd(::openat(root_fd, relative.c_str(), static_cast<int>(how.flags)));
}

}  // namespace

std::optional<std::string> PreviewResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

PreviewResponse preview_response(int status, std::string body, std::string_view media_type,
                                 bool allow_network) {
  PreviewResponse out;
  out.status = status;
  out.content_length = body.size();
  out.body = std::move(body);
  out.headers = {
      {"Content-Type", std::string(media_type)},
      {"Content-Security-Policy",
       std::string(allow_network ? kNetworkPreviewPolicy : kStrictPreviewPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Access-Control-Allow-Origin", "null"},
      {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
      {"Cache-Control", "no-store"},
  };
  return out;
}

std::string_view preview_mime_type(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  const std::string ext = utf8::ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& row : kMimeTypes) {
    std::string_view list = row.extensions;
    while (!list.empty()) {
      const auto blank = list.find(' ');
      if (list.substr(0, blank) == ext) return row.type;
      if (blank == std::string_view::npos) break;
      list.remove_prefix(blank + 1);
    }
  }
  return "application/octet-stream";
}

PreviewResponse handle_preview_request(const PreviewGrantStore& store,
                                       const PreviewRequest& request) {
  if (request.method == "OPTIONS") return preview_response(204, "", kPlain, false);
  const bool head = request.method == "HEAD";
  if (!head && request.method != "GET") return refuse(405, "Read-only preview");

  std::string_view raw = request.target;
  raw = raw.substr(0, raw.find_first_of("?#"));
  if (raw.empty()) raw = "/";
  auto decoded = percent_decode_utf8(raw);
  if (!decoded) return refuse(403, "Invalid preview encoding");
  std::string_view path = *decoded;
  while (path.starts_with('/')) path.remove_prefix(1);

  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return refuse(403, "Missing preview grant");
  const auto id = path.substr(0, slash);
  const bool hex_id =
      id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
  if (!hex_id) return refuse(403, "Invalid preview grant");
  auto relative = resource_parts(path.substr(slash + 1));
  if (!relative) return refuse(403, "Invalid preview resource path");

  auto grant = store.find(id);
  if (!grant) return refuse(403, "Preview expired; reopen the artifact");

  std::error_code ec;
  const fs::path canonical = fs::canonical(grant->root / *relative, ec);
  if (ec) return refuse(403, "Preview resource not found");
  constexpr std::string_view kOutside = "Preview resource is outside the authorized directory";
  if (!path_under(canonical, grant->root) ||
      !fs::is_regular_file(fs::symlink_status(canonical, ec)) ||
      (grant->file && canonical != *grant->file)) {
    return refuse(403, kOutside);
  }

  platform::UniqueFd root_fd(::open(grant->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  platform::UniqueFd fd;
  if (root_fd) fd = open_beneath(root_fd.get(), canonical.lexically_relative(grant->root));
  if (!fd) return refuse(404, "Resource unavailable");
  struct stat st {};
  struct stat checked {};
  if (::fstat(fd.get(), &st) != 0) return refuse(404, "");
  // The file opened must be the one checked, and a regular file. Another hard link to it may
  // lie anywhere: only the page the grant was made for (checked when it was made) may have one.
  if (!S_ISREG(st.st_mode) || ::stat(canonical.c_str(), &checked) != 0 ||
      checked.st_dev != st.st_dev || checked.st_ino != st.st_ino ||
      (st.st_nlink > 1 && canonical != grant->page)) {
    return refuse(403, kOutside);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxPreviewFileBytes) {
    return refuse(413, "Preview resource exceeds 64 MB; open with the system application");
  }

  const auto ask = parse_range(request.range, size);
  if (!ask.satisfiable) return refuse(416, "");
  const auto& range = ask.range;
  const std::uint64_t first = range ? range->first : 0;
  const std::uint64_t length = range ? range->last - first + 1 : size;

  std::string bytes;
  if (!head && size > 0) {
    bytes.resize(length);
    std::size_t got = 0;
    if (::lseek(fd.get(), static_cast<off_t>(first), SEEK_SET) < 0) {
      return refuse(500, "Cannot read preview resource");
    }
    while (got < length) {
      auto n = platform::read_fd(fd.get(), std::span(bytes.data() + got, length - got));
      // A file that shrank since it was measured cannot give the bytes announced.
      if (!n || *n == 0) return refuse(500, "Cannot read preview resource");
      got += *n;
    }
  }

  PreviewResponse out = preview_response(range ? 206 : 200, std::move(bytes),
                                         preview_mime_type(canonical), grant->allow_network);
  out.headers.emplace_back("Accept-Ranges", "bytes");
  if (range) {
    out.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                  std::to_string(range->last) + "/" +
                                                  std::to_string(size));
  }
  if (head) out.content_length = length;
  return out;
}

}  // namespace vv::chat
