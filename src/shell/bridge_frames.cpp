/*
 * Builds the text of the bridge's outgoing frames by plain concatenation, and finds a call's id
 * without reading the whole frame. frame_id walks the top-level object with small skipping helpers
 * and keeps the byte span of the last readable "id" value. refusal_frame drops a BOM, then echoes
 * that span verbatim through reply_frame, or answers with a null id when there is none.
 * close_frame assembles a raw WebSocket close frame by hand.
 */
#include "shell/bridge_frames.hpp"

#include "util/json/writer.hpp"

namespace vv::shell {
namespace {

// A JSON number by its grammar, whatever its size: an id is echoed, never computed with.
bool is_number_text(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const auto start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero stands alone: for "01" the scan stops at index 1 and fails the final length
  // check.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  // A dot needs at least one digit after it, so "1." is refused; the comma operator steps past the
  // dot before digits() runs.
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

}  // namespace

std::string reply_frame(std::string_view id, const commands::CommandResult& result) {
  std::string frame = "{\"type\":\"reply\",\"id\":";
  frame += id;
  if (result) {
    frame += ",\"ok\":true,\"value\":";
    frame += result->text;
  } else {
    frame += ",\"ok\":false,\"error\":";
    json::append_quoted(frame, result.error());
  }
  frame += "}";
  return frame;
}

std::optional<IdSpan> frame_id(std::string_view text) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
  };
  // From the opening quote to past the closing one; false when the text ends first.
  auto skip_string = [&] {
    // A backslash skips the next character, so an escaped quote does not end the string.
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  auto skip_value = [&] {
    if (i >= text.size()) return false;
    if (text[i] == '"') return skip_string();
    if (text[i] == '{' || text[i] == '[') {
      // Strings are skipped whole, so brackets inside them are not counted; the scan ends when the
      // depth falls back to zero.
      std::size_t depth = 0;
      while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++i;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    // A bare scalar runs to the next delimiter or space; only an id's text is checked for
    // validity.
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
      ++i;
    }
    return true;
  };

  std::optional<IdSpan> id;
  skip_space();
  if (i >= text.size() || text[i] != '{') return id;
  ++i;
  while (true) {
    skip_space();
    const auto key_start = i;
    if (i >= text.size() || text[i] != '"' || !skip_string()) return id;
    // The key is decoded, so an escaped spelling of "id" matches too.
    auto key = json::parse(text.substr(key_start, i - key_start), kFrameText);
    skip_space();
    if (i >= text.size() || text[i] != ':') return id;
    ++i;
    skip_space();
    const auto value_start = i;
    if (!skip_value()) return id;
    // A later id replaces an earlier one, and an unreadable later id clears it: {"id":1,"id":x}
    // yields none.
    if (key && *key == "id") {
      const auto value = text.substr(value_start, i - value_start);
      // is_number_text keeps a number that json::parse would refuse, such as one beyond its range.
      if (is_number_text(value) || json::parse(value, kFrameText)) {
        id = IdSpan{value_start, value.size()};
      } else {
        id.reset();
      }
    }
    skip_space();
    // Anything but a comma, the closing brace included, ends the scan with the id found so far.
    if (i >= text.size() || text[i] != ',') return id;
    ++i;
  }
}

std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::string refusal_frame(std::string_view text) {
  text = without_bom(text);
  auto id = frame_id(text);
  if (!id) return reply_frame("null", std::unexpected(std::string(kUnreadableId)));
  return reply_frame(text.substr(id->at, id->size), std::unexpected(std::string(kMalformedFrame)));
}

std::string close_frame(std::uint16_t code, std::string_view reason) {
  std::string out;
  // 0x88 is the FIN bit plus the close opcode; the next byte has the mask bit clear, and the code
  // follows big-endian, so 1008 becomes 0x03 0xF0.
  out += static_cast<char>(0x88);
  out += static_cast<char>(2 + reason.size());  // reasons stay under 126 bytes
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xff);
  out += reason;
  return out;
}

}  // namespace vv::shell
