/*
 * Reads, writes and manages files for the IDE pane. Reading guesses the encoding from the bytes
 * and turns the text into UTF-8, trying in order: UTF-16 marks, a NUL in the first 8 KiB for
 * binary, a UTF-8 mark, valid UTF-8, else GBK through ICU. The extension picks a language name
 * from a fixed table. Writing goes through a temporary file renamed over the target, following a
 * link and keeping the old permission bits. file_action dispatches create, delete and rename by
 * its action word, and failures come back as IdeError with the system's text.
 */
#include "ide/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "ide/project_paths.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::ide {

VV_JSON_SCHEMA(FileContent, "FileContent", json::field("path", &FileContent::path),
               json::field("content", &FileContent::content),
               json::field("encoding", &FileContent::encoding),
               json::field("is_binary", &FileContent::is_binary),
               json::field("size", &FileContent::size),
               json::field("language", &FileContent::language))

namespace fs = std::filesystem;

namespace {

struct LanguageRow {
  std::string_view extension;
  std::string_view language;
};

// Matched exactly against the text after the last dot, so case counts: "a.TS" gets no language.
constexpr std::array<LanguageRow, 54> kLanguages = {{
    {"ts", "typescript"},
    {"tsx", "typescript"},
    {"js", "javascript"},
    {"jsx", "javascript"},
    {"mjs", "javascript"},
    {"cjs", "javascript"},
    {"rs", "rust"},
    {"py", "python"},
    {"pyi", "python"},
    {"go", "go"},
    {"java", "java"},
    {"c", "c"},
    {"h", "c"},
    {"cc", "cpp"},
    {"cpp", "cpp"},
    {"cxx", "cpp"},
    {"hpp", "cpp"},
    {"hxx", "cpp"},
    {"cs", "csharp"},
    {"rb", "ruby"},
    {"php", "php"},
    {"swift", "swift"},
    {"kt", "kotlin"},
    {"kts", "kotlin"},
    {"scala", "scala"},
    {"r", "r"},
    {"lua", "lua"},
    {"sh", "shellscript"},
    {"zsh", "shellscript"},
    {"bash", "shellscript"},
    {"ps1", "powershell"},
    {"psm1", "powershell"},
    {"psd1", "powershell"},
    {"bat", "bat"},
    {"cmd", "bat"},
    {"sql", "sql"},
    {"gql", "graphql"},
    {"graphql", "graphql"},
    {"htm", "html"},
    {"html", "html"},
    {"xml", "xml"},
    {"css", "css"},
    {"scss", "scss"},
    {"less", "less"},
    {"json", "json"},
    {"yml", "yaml"},
    {"yaml", "yaml"},
    {"toml", "toml"},
    {"md", "markdown"},
    {"markdown", "markdown"},
    {"proto", "protobuf"},
    {"cmake", "cmake"},
    {"makefile", "makefile"},
    {"dockerfile", "dockerfile"},
}};

constexpr std::size_t kBinaryProbe = 8192;

// UTF-16 code units to UTF-8; a lone surrogate or an odd last byte becomes U+FFFD.
std::string utf16_to_utf8(std::string_view data, bool little_endian) {
  std::string out;
  out.reserve(data.size());
  // Joins two bytes into one code unit in the chosen byte order; callers keep i + 1 in range.
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(data[i]);
    const auto b = static_cast<unsigned char>(data[i + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  auto put = [&](std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  std::size_t i = 0;
  // Each step takes one code unit and a surrogate pair takes two; for example, D83D DE00 gives
  // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  for (; i + 1 < data.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The low half must be wholly present. A high surrogate at the end, or one followed by a
      // non-low unit, becomes U+FFFD, and the next unit is then decoded on its own.
      if (i + 3 < data.size()) {
        std::uint32_t lo = unit(i + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          i += 2;
          continue;
        }
      }
      put(0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  // A single byte left over after the last whole unit.
  if (i < data.size()) put(0xFFFD);
  return out;
}

// UTF-16 after its mark: a second mark at the start chooses the decoder again.
std::string decode_utf16_body(std::string_view rest, bool little_endian) {
  // A UTF-8 mark right after the UTF-16 one switches the rest to UTF-8.
  if (rest.starts_with("\xEF\xBB\xBF")) return utf8::to_valid(rest.substr(3));
  if (rest.starts_with("\xFF\xFE")) return utf16_to_utf8(rest.substr(2), true);
  if (rest.starts_with("\xFE\xFF")) return utf16_to_utf8(rest.substr(2), false);
  return utf16_to_utf8(rest, little_endian);
}

std::string gbk_to_utf8(std::string_view data) {
  UErrorCode status = U_ZERO_ERROR;
  // If ICU cannot open the GBK converter, the bytes go through utf8::to_valid instead.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open("GBK", &status), ucnv_close);
  if (U_FAILURE(status)) return utf8::to_valid(data);
  // Sized at three output bytes per input byte plus four. A conversion ICU reports as failed,
  // including one that overflows this buffer, falls back to utf8::to_valid.
  std::string out(data.size() * 3 + 4, '\0');
  UErrorCode st = U_ZERO_ERROR;
  int32_t n =
      ucnv_toAlgorithmic(UCNV_UTF8, conv.get(), out.data(), static_cast<int32_t>(out.size()),
                         data.data(), static_cast<int32_t>(data.size()), &st);
  if (U_FAILURE(st)) return utf8::to_valid(data);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

IdeError system_error(IdeErrorCode code, const std::error_code& ec) {
  return IdeError(code, system_error_text(ec.value()));
}

// Makes the folder of `path` and the missing ones above it.
std::expected<void, IdeError> create_parent_folders(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare name such as "a.txt" has no parent, so nothing is made; folders that already exist are
  // not an error.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(system_error(IdeErrorCode::kCreateDirectories, ec));
  return {};
}

}  // namespace

std::optional<std::string> detect_language(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // No dot, or only a leading one as in ".gitignore", means no extension; "Makefile" has none
  // either.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !utf8::is_valid(ext)) return std::nullopt;
  for (const auto& row : kLanguages) {
    if (row.extension == ext) return std::string(row.language);
  }
  return std::nullopt;
}

// The UTF-16 marks are tested before the NUL probe because UTF-16 text is full of zero bytes. A
// NUL past the first 8192 bytes does not make a file binary.
DecodedText decode_file_bytes(std::string_view data) {
  if (data.starts_with("\xFF\xFE")) return {decode_utf16_body(data.substr(2), true), "utf-16le"};
  if (data.starts_with("\xFE\xFF")) return {decode_utf16_body(data.substr(2), false), "utf-16be"};
  if (data.substr(0, kBinaryProbe).find('\0') != std::string_view::npos) return {"", "binary"};
  if (data.starts_with("\xEF\xBB\xBF")) return {utf8::to_valid(data.substr(3)), "utf-8-bom"};
  // Empty input ends here as "utf-8".
  if (utf8::is_valid(data)) return {std::string(data), "utf-8"};
  return {gbk_to_utf8(data), "gbk"};
}

std::expected<FileContent, IdeError> read_file(const std::string& path) {
  if (!entry_exists(path)) return std::unexpected(IdeError(IdeErrorCode::kFileNotFound, path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(IdeError(IdeErrorCode::kSystem, system_error_text(errno)));
  }
  // The reported size is the one stat gave before the read, not the length of the bytes read.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto data = platform::read_file(path);
  if (!data) return std::unexpected(IdeError(IdeErrorCode::kSystem, data.error().text()));
  DecodedText decoded = decode_file_bytes(*data);
  FileContent out;
  out.path = path;
  out.size = size;
  out.encoding = decoded.encoding;
  // A binary file gets a placeholder text and no language.
  if (decoded.encoding == "binary") {
    out.content = "[Binary file, " + std::to_string(size) + " bytes]";
    out.is_binary = true;
    return out;
  }
  out.content = std::move(decoded.text);
  out.language = detect_language(path);
  return out;
}

std::expected<void, IdeError> write_file(const std::string& path, const std::string& content) {
  if (auto made = create_parent_folders(path); !made) return std::unexpected(made.error());
  // A link is saved through: the file it leads to is the one replaced.
  std::error_code ec;
  fs::path target(path);
  // If the link cannot be resolved, the link's own path stays the target and is what gets
  // replaced.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    auto resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  // A new file gets 0644; an existing one keeps its permission bits, setuid, setgid and sticky
  // included.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(IdeError(IdeErrorCode::kWrite, system_error_text(EISDIR)));
    }
    mode = st.st_mode & 07777;
  }
  fs::path temp = target;
  // The temporary file sits beside the target, e.g. "/p/a.txt.vv-save-<uuid>.tmp", and is renamed
  // over it.
  temp += ".vv-save-" + new_uuid_v4() + ".tmp";
  auto written = platform::write_temp_and_rename(temp, content, target, mode);
  if (!written) return std::unexpected(IdeError(IdeErrorCode::kWrite, written.error().message));
  return {};
}

std::expected<void, IdeError> file_action(const std::string& path, const std::string& action,
                                          const std::optional<std::string>& new_path) {
  std::error_code ec;
  if (action == "create_file") {
    if (auto made = create_parent_folders(path); !made) return std::unexpected(made.error());
    // O_CREAT without O_TRUNC leaves an existing file as it is, and the descriptor is closed as
    // soon as the temporary UniqueFd goes.
    if (!platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))) {
      return std::unexpected(IdeError(IdeErrorCode::kCreateFile, system_error_text(errno)));
    }
    return {};
  }
  if (action == "create_dir") {
    // An existing folder is not an error.
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(system_error(IdeErrorCode::kCreateDirectory, ec));
    return {};
  }
  if (action == "delete") {
    // symlink_status looks at the link, not its destination. A missing path is neither link nor
    // folder, so it reaches unlink and fails with ENOENT as kDeleteFile.
    const auto link_status = fs::symlink_status(path, ec);
    if (fs::is_symlink(link_status)) {
      // A link (to a folder or not) is removed itself, never what it leads to.
      const bool to_folder = fs::is_directory(fs::status(path, ec));
      fs::remove(path, ec);
      if (ec) {
        return std::unexpected(system_error(
            to_folder ? IdeErrorCode::kDeleteDirectory : IdeErrorCode::kDeleteFile, ec));
      }
      return {};
    }
    if (fs::is_directory(link_status)) {
      // Removes the folder with everything in it.
      fs::remove_all(path, ec);
      if (ec) return std::unexpected(system_error(IdeErrorCode::kDeleteDirectory, ec));
      return {};
    }
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(IdeError(IdeErrorCode::kDeleteFile, system_error_text(errno)));
    }
    return {};
  }
  if (action == "rename") {
    if (!new_path) return std::unexpected(IdeError(IdeErrorCode::kRenameNeedsNewPath));
    if (auto made = create_parent_folders(*new_path); !made) return std::unexpected(made.error());
    // POSIX rename replaces an existing file at the new path.
    if (::rename(path.c_str(), new_path->c_str()) != 0) {
      return std::unexpected(IdeError(IdeErrorCode::kRename, system_error_text(errno)));
    }
    return {};
  }
  // Any other action word is refused, with the word as the error text.
  return std::unexpected(IdeError(IdeErrorCode::kUnknownAction, action));
}

}  // namespace vv::ide
