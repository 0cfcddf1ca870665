// Narrow edits of a TOML file that the user may also edit: everything the program does not
// touch stays byte for byte (comments, spacing, key order, quoting).
//
// The text is parsed once with toml++ to learn where each key and value stands; edits are
// recorded against those original positions and applied together by `render`: a string value
// replaced in place, every definition of a table removed (its header blocks with their
// sub-tables, dotted keys, an inline value), a table's text put where its first header was or
// after the last table of its parent. A text that does not parse can only be read back
// unchanged. Values the program writes go through `toml_string_literal`. Not thread-safe;
// one editor per edit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::codex_runtime {

// The text as a TOML string value: a literal string in single quotes for a text that holds a
// backslash and neither quotes nor control characters (an ordinary Windows path), otherwise a
// basic string in double quotes with TOML escapes. Ill-formed UTF-8 is replaced first.
std::string toml_string_literal(std::string_view text);

// A key as written in a header or before " = ": bare when it can be, else a basic string.
std::string toml_key(std::string_view key);

using TomlPath = std::vector<std::string>;

class TomlEditor {
 public:
  enum class Kind { kAbsent, kString, kTable, kInlineTable, kOther };

  explicit TomlEditor(std::string text);
  ~TomlEditor();
  TomlEditor(const TomlEditor&) = delete;
  TomlEditor& operator=(const TomlEditor&) = delete;

  bool parsed() const;
  // The parser's message; empty when the text parsed.
  const std::string& parse_error() const;

  Kind kind(const TomlPath& path) const;
  std::optional<std::string> string_value(const TomlPath& path) const;
  // The keys of a table or inline table, in the parser's order.
  std::vector<std::string> keys(const TomlPath& path) const;

  // Replaces the string value at `path` with `value`, keeping the text around it.
  void replace_string(const TomlPath& path, std::string_view value);

  // Puts `line` (ending with a line feed) in place of the lines of the key-value at `path`.
  // False, with nothing recorded, when `path` is absent or a table written with headers or
  // dotted keys.
  bool replace_key_value(const TomlPath& path, std::string line);

  // Removes every definition of `path` and everything below it.
  void remove(const TomlPath& path);

  // Removes `path` and puts `table_text` (a header line and its keys, each line ending with a
  // line feed) where its first header block stood, or else after the last header block under
  // the parent, or else at the end of the text after one empty line.
  void set_table(const TomlPath& path, std::string table_text);

  // The parent, when it is an inline table, rewritten as header tables at the end of the text
  // so that tables can be set below it; false when it is no inline table.
  bool expand_inline_table(const TomlPath& path);

  // The original text with every recorded edit applied.
  std::string render() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vv::codex_runtime
