// Reading, saving and managing single files for the IDE editor and explorer
// (`ide_read_file`, `ide_write_file`, `ide_file_action`).
//
// Opening the path the user picked is these commands' whole job, so the path is used as
// given (a relative one against the current folder). A save replaces the file atomically:
// a temporary sibling is written, flushed and renamed over the old file, keeping its mode,
// so a failed save never loses what was there. Blocking file-system calls; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ide/ide_error.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::ide {

struct FileContent {
  std::string path;
  std::string content;
  std::string encoding;  // "utf-8", "utf-8-bom", "utf-16le", "utf-16be", "gbk" or "binary"
  bool is_binary = false;
  std::uint64_t size = 0;
  std::optional<std::string> language;
};
VV_JSON_RECORD(FileContent);

// The editor's language id for the path's extension (exact, case-sensitive), if any.
std::optional<std::string> detect_language(std::string_view path);

// The text of file bytes with the encoding it was found in: a UTF-16 mark, the binary test
// over the first 8192 bytes, a UTF-8 mark, valid UTF-8, else GBK. For "binary" the text is
// empty.
struct DecodedText {
  std::string text;
  std::string encoding;
};
DecodedText decode_file_bytes(std::string_view data);

[[nodiscard]] std::expected<FileContent, IdeError> read_file(const std::string& path);
[[nodiscard]] std::expected<void, IdeError> write_file(const std::string& path,
                                                       const std::string& content);
// The actions `file_action` takes.
inline constexpr std::string_view kFileActions[] = {"create_file", "create_dir", "delete",
                                                    "rename"};

// One of kFileActions ("rename" needs `new_path`); any other text is kUnknownAction.
[[nodiscard]] std::expected<void, IdeError> file_action(const std::string& path,
                                                        const std::string& action,
                                                        const std::optional<std::string>& new_path);

}  // namespace vv::ide
