/*
 * Edits TOML text while leaving every untouched byte as it was. The constructor indexes line
 * starts, parses with toml++ and, if that works, indexes header lines with the extent of each
 * block. Edit methods change nothing at once: they queue byte-range ops against the original text,
 * or add to a tail placed after it. render applies all of these in one pass. Queries read the
 * parsed document, so they do not see queued edits. When parsing failed, every edit does nothing
 * and render gives back the original text.
 */
#include "codex_runtime/toml_editor.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

#include "util/utf8.hpp"

namespace vv::codex_runtime {

namespace {

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (is_control(c)) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Blank or comment-only lines belong to whatever follows them.
bool is_decor_line(std::string_view line) {
  // A line of only whitespace counts as decor too.
  const auto first = line.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos || line[first] == '#';
}

// The key path of a header line ("[a.b]" or "[[a.b]]"), nothing for any other line.
std::optional<TomlPath> header_path(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line[first] != '[') return std::nullopt;
  const bool array = line.substr(first).starts_with("[[");
  std::size_t i = first + (array ? 2 : 1);
  const std::size_t start = i;
  char quote = 0;
  // Scans to the first ']' outside quotes, so a bracket inside a quoted key does not end the
  // header; escapes are skipped only inside double quotes.
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ']') {
      break;
    }
  }
  if (i >= line.size()) return std::nullopt;
  // Let the parser read the dotted key: "<key> = 0" gives one nested path.
  toml::table parsed;
  try {
    // For example, [a."b.c"] becomes a."b.c" = 0, which parses to the path a, b.c.
    parsed = toml::parse(std::string(line.substr(start, i - start)) + " = 0");
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  TomlPath path;
  const toml::table* table = &parsed;
  // Descends while each table has one member and stops at the 0 value, which is not a table.
  while (table && table->size() == 1) {
    // The iterator owns the pair it hands out: keep it alive while the pair is used.
    const auto it = table->begin();
    const auto& [key, node] = *it;
    path.emplace_back(key.str());
    table = node.as_table();
  }
  if (path.empty()) return std::nullopt;
  return path;
}

bool starts_with_path(const TomlPath& path, const TomlPath& prefix) {
  // An equal path counts as starting with the prefix: a.b starts with both a and a.b.
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Replaces bytes begin to end of the original text with text; when begin equals end, it is a pure
// insertion.
struct Op {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

struct Header {
  std::size_t line;
  TomlPath path;
  std::size_t block_end;  // one past the block's last line
};

}  // namespace

std::string toml_string_literal(std::string_view raw) {
  // Invalid UTF-8 is repaired first. The single-quoted form is used only for text that has
  // backslashes and no quote or control character, so C:\dir becomes 'C:\dir'; everything else
  // gets the escaped double-quoted form.
  const std::string text = utf8::to_valid(raw);
  const bool has_backslash = text.find('\\') != std::string::npos;
  const bool literal_safe =
      text.find_first_of("'\"") == std::string::npos &&
      std::none_of(text.begin(), text.end(), [](char c) { return is_control(c); });
  return has_backslash && literal_safe ? "'" + text + "'" : basic_string(text);
}

std::string toml_key(std::string_view key) {
  // Only ASCII letters, digits, '_' and '-' stay bare; an empty key is quoted as "".
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return bare ? std::string(key) : basic_string(utf8::to_valid(key));
}

struct TomlEditor::Impl {
  std::string text;
  std::vector<std::size_t> line_starts;  // plus the text's size as a sentinel
  toml::table doc;
  bool parsed = false;
  std::string error;
  std::vector<Header> headers;
  std::vector<Op> ops;
  std::string appended;  // text put after the end

  std::size_t line_count() const { return line_starts.size() - 1; }
  std::string_view line(std::size_t i) const {
    return std::string_view(text).substr(line_starts[i], line_starts[i + 1] - line_starts[i]);
  }

  // Positions count lines from 1 and columns in characters from 1.
  std::size_t byte_at(const toml::source_position& pos) const {
    // The line is clamped to the last one. Columns advance over whole UTF-8 characters by skipping
    // continuation bytes, so after a two-byte é, column 2 is byte 2 of the line.
    const std::size_t l = std::min<std::size_t>(pos.line - 1, line_count() - 1);
    std::size_t at = line_starts[l];
    for (std::size_t col = 1; col < pos.column && at < line_starts[l + 1]; ++col) {
      ++at;
      while (at < line_starts[l + 1] && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        ++at;
      }
    }
    return at;
  }

  const toml::node* node_at(const TomlPath& path) const {
    const toml::node* node = &doc;
    for (const auto& key : path) {
      const toml::table* table = node->as_table();
      if (!table) return nullptr;
      node = table->get(key);
      if (!node) return nullptr;
    }
    return node;
  }

  void index_lines() {
    // A final line feed opens no extra line: "a\nb\n" gives starts 0, 2, 4 and two lines, while
    // empty text gives 0, 0 and no lines.
    line_starts.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && i + 1 < text.size()) line_starts.push_back(i + 1);
    }
    line_starts.push_back(text.size());
    if (text.empty()) line_starts = {0, 0};
  }

  // Lines inside a value that spans lines (a multi-line array or string) are never headers.
  void mark_continuations(const toml::node& node, std::vector<bool>& inside) const {
    const auto& region = node.source();
    if (const toml::table* table = node.as_table()) {
      for (const auto& [key, child] : *table) mark_continuations(child, inside);
      // A header table's own region spans its whole block, so only its children are marked.
      if (!table->is_inline()) return;
    } else if (const toml::array* array = node.as_array()) {
      for (const auto& element : *array) mark_continuations(element, inside);
      // An array of header tables spans from its first header to its last one.
      if (!array->empty() && array->front().is_table() && !array->front().as_table()->is_inline()) {
        return;
      }
    }
    // Every line after a value's first line, up to its last, is marked, clamped to the text's line
    // count.
    for (auto l = region.begin.line + 1; l <= region.end.line && l <= line_count(); ++l) {
      inside[l - 1] = true;
    }
  }

  void index_headers() {
    std::vector<bool> inside(line_count(), false);
    mark_continuations(doc, inside);
    for (std::size_t i = 0; i < line_count(); ++i) {
      if (inside[i]) continue;
      if (auto path = header_path(line(i))) headers.push_back({i, std::move(*path), 0});
    }
    for (std::size_t h = 0; h < headers.size(); ++h) {
      std::size_t end = h + 1 < headers.size() ? headers[h + 1].line : line_count();
      while (end > headers[h].line + 1 && is_decor_line(line(end - 1))) --end;
      headers[h].block_end = end;
    }
  }

  void delete_lines(std::size_t first, std::size_t last_inclusive) {
    // Ends at the next line's start, so the last line's line feed is deleted too.
    ops.push_back({line_starts[first], line_starts[last_inclusive + 1], {}});
  }

  // Every line that defines something at or below `node` outside header blocks: dotted keys
  // and key-value lines with inline values.
  void delete_value_lines(const toml::node& node) {
    const toml::table* table = node.as_table();
    const toml::array* array = node.as_array();
    if (table && !table->is_inline()) {
      for (const auto& [key, child] : *table) delete_value_lines(child);
      return;
    }
    if (array && !array->empty() && array->front().is_table() &&
        !array->front().as_table()->is_inline()) {
      return;  // header tables, removed with their blocks
    }
    const auto& region = node.source();
    if (region.begin.line == 0) return;
    delete_lines(region.begin.line - 1, std::min<std::size_t>(region.end.line, line_count()) - 1);
  }
};

TomlEditor::TomlEditor(std::string text) : impl_(std::make_unique<Impl>()) {
  impl_->text = std::move(text);
  impl_->index_lines();
  try {
    // On a parse error the description is kept and parsed stays false, so headers are never
    // indexed.
    impl_->doc = toml::parse(impl_->text);
  } catch (const toml::parse_error& e) {
    impl_->error = std::string(e.description());
    return;
  }
  impl_->parsed = true;
  impl_->index_headers();
}

TomlEditor::~TomlEditor() = default;

bool TomlEditor::parsed() const {
  return impl_->parsed;
}
const std::string& TomlEditor::parse_error() const {
  return impl_->error;
}

TomlEditor::Kind TomlEditor::kind(const TomlPath& path) const {
  const toml::node* node = impl_->parsed ? impl_->node_at(path) : nullptr;
  if (!node) return Kind::kAbsent;
  if (node->is_string()) return Kind::kString;
  if (const toml::table* table = node->as_table()) {
    return table->is_inline() ? Kind::kInlineTable : Kind::kTable;
  }
  return Kind::kOther;
}

std::optional<std::string> TomlEditor::string_value(const TomlPath& path) const {
  const toml::node* node = impl_->parsed ? impl_->node_at(path) : nullptr;
  if (!node || !node->is_string()) return std::nullopt;
  return node->as_string()->get();
}

std::vector<std::string> TomlEditor::keys(const TomlPath& path) const {
  std::vector<std::string> out;
  const toml::node* node = impl_->parsed ? impl_->node_at(path) : nullptr;
  if (const toml::table* table = node ? node->as_table() : nullptr) {
    for (const auto& [key, child] : *table) out.emplace_back(key.str());
  }
  return out;
}

void TomlEditor::replace_string(const TomlPath& path, std::string_view value) {
  const toml::node* node = impl_->parsed ? impl_->node_at(path) : nullptr;
  if (!node || !node->is_string()) return;
  const auto& region = node->source();
  // Only the value's bytes are replaced; the key and anything after the value on that line stay.
  impl_->ops.push_back(
      {impl_->byte_at(region.begin), impl_->byte_at(region.end), toml_string_literal(value)});
}

bool TomlEditor::replace_key_value(const TomlPath& path, std::string line) {
  const toml::node* node = impl_->parsed ? impl_->node_at(path) : nullptr;
  if (!node) return false;
  // Header tables and arrays of header tables are refused; remove and set_table handle those.
  if (const toml::table* table = node->as_table(); table && !table->is_inline()) return false;
  if (const toml::array* array = node->as_array(); array && !array->empty() &&
                                                   array->front().is_table() &&
                                                   !array->front().as_table()->is_inline()) {
    return false;
  }
  const auto& region = node->source();
  if (region.begin.line == 0) return false;
  const std::size_t first = region.begin.line - 1;
  // The new line goes at the start of the value's first line, where the deletions below also
  // begin, so it takes the old line's place.
  impl_->ops.push_back({impl_->line_starts[first], impl_->line_starts[first], std::move(line)});
  impl_->delete_value_lines(*node);
  return true;
}

void TomlEditor::remove(const TomlPath& path) {
  if (!impl_->parsed) return;
  // Deletes every header block at or below the path, including array entries and sub-tables, then
  // any dotted or inline lines that define it.
  for (const auto& header : impl_->headers) {
    if (starts_with_path(header.path, path)) {
      impl_->delete_lines(header.line, header.block_end - 1);
    }
  }
  if (const toml::node* node = impl_->node_at(path)) impl_->delete_value_lines(*node);
}

void TomlEditor::set_table(const TomlPath& path, std::string table_text) {
  if (!impl_->parsed) return;
  const Header* own = nullptr;
  const Header* last_sibling = nullptr;
  // The path must not be empty. A top-level path has no parent, so it is never placed after a
  // sibling and goes to the end.
  const TomlPath parent(path.begin(), path.end() - 1);
  for (const auto& header : impl_->headers) {
    if (!own && header.path == path) own = &header;
    if (!parent.empty() && starts_with_path(header.path, parent)) last_sibling = &header;
  }
  // The old block and lines are deleted. An insertion at the own header's line start still
  // survives, because render puts it before the removal that starts there.
  remove(path);
  if (own) {
    const std::size_t at = impl_->line_starts[own->line];
    impl_->ops.push_back({at, at, std::move(table_text)});
  } else if (last_sibling) {
    // After that block, whose last line may lack its line feed at the end of the text.
    const std::size_t at = impl_->line_starts[last_sibling->block_end];
    // Either way, a blank line separates the sibling block from the new table, whether or not that
    // block ended with a line feed.
    std::string separator = at > 0 && impl_->text[at - 1] != '\n' ? "\n\n" : "\n";
    impl_->ops.push_back({at, at, separator + table_text});
  } else {
    std::string& tail = impl_->appended;
    const bool text_empty = impl_->text.empty() && tail.empty();
    // For example, the text "a = 1" without a final line feed gets "\n\n" before the first
    // appended table, ending the line and leaving a blank one; an empty document gets no
    // separator.
    if (!impl_->text.empty() && !impl_->text.ends_with('\n') && tail.empty()) tail += '\n';
    if (!text_empty) tail += '\n';
    tail += table_text;
  }
}

bool TomlEditor::expand_inline_table(const TomlPath& path) {
  if (!impl_->parsed || path.empty()) return false;
  const toml::node* node = impl_->node_at(path);
  const toml::table* inline_table = node ? node->as_table() : nullptr;
  if (!inline_table || !inline_table->is_inline()) return false;
  // Rebuild the value as header tables under its full path and let the library write it.
  toml::table copy = *inline_table;
  copy.is_inline(false);
  // Sub-tables one level down become header tables as well.
  for (auto&& [key, child] : copy) {
    if (toml::table* sub = child.as_table()) sub->is_inline(false);
  }
  toml::table root;
  toml::table* at = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    // Creates or reuses each intermediate table along the path.
    at = at->emplace<toml::table>(path[i]).first->second.as_table();
  }
  at->insert_or_assign(path.back(), std::move(copy));
  std::ostringstream rendered;
  rendered << toml::toml_formatter(
      root, toml::toml_formatter::default_flags & ~toml::format_flags::indentation);
  // The old value lines are deleted and the expanded tables go into the appended tail, so they
  // move to the end of the text instead of staying in place.
  impl_->delete_value_lines(*node);
  std::string& tail = impl_->appended;
  if (!impl_->text.empty() && !impl_->text.ends_with('\n') && tail.empty()) tail += '\n';
  tail += "\n" + rendered.str() + "\n";
  return true;
}

std::string TomlEditor::render() const {
  std::vector<Op> ops = impl_->ops;
  // Insertions first at one position, then the longest removal, which covers shorter ones.
  std::stable_sort(ops.begin(), ops.end(), [](const Op& a, const Op& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    const bool a_insert = a.begin == a.end;
    const bool b_insert = b.begin == b.end;
    if (a_insert != b_insert) return a_insert;
    return a.end > b.end;
  });
  const std::string& text = impl_->text;
  std::string out;
  std::size_t cursor = 0;
  for (const auto& op : ops) {
    // An op that starts inside an earlier removal is dropped and only stretches the cursor. With
    // removals 10–30 and 15–40, bytes up to 40 are left out, and an insertion at 20 is lost.
    if (op.begin < cursor) {
      cursor = std::max(cursor, op.end);
      continue;
    }
    out.append(text, cursor, op.begin - cursor);
    out += op.text;
    cursor = op.end;
  }
  out.append(text, cursor);
  out += impl_->appended;
  return out;
}

}  // namespace vv::codex_runtime
