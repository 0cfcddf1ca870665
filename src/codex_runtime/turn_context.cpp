/*
 * Prepares what accompanies a user's message into a turn: the permission level, a per-session
 * attachment folder, checked and compacted annotation and comment contexts, the stored context
 * JSON, and the final turn text. Untrusted JSON is parsed without exceptions and checked against
 * fixed count, depth and size limits before it is re-serialized compactly. Serialization throws on
 * invalid UTF-8, and each caller turns that into no context or an error. `compose_turn_text` wraps
 * each block in the program's own tags after escaping any tag opening with that prefix in
 * user-supplied text.
 */
#include "codex_runtime/turn_context.hpp"

#include <cmath>
#include <utility>

#include "store/session_store.hpp"
#include "util/utf8.hpp"

namespace vv::codex_runtime {

namespace {

constexpr std::size_t kMaxAnnotations = 50;
constexpr int kMaxValueDepth = 8;
constexpr std::size_t kMaxStringBytes = 4096;
constexpr std::size_t kMaxArrayElements = 50;
constexpr std::size_t kMaxObjectMembers = 64;
constexpr std::size_t kMaxKeyBytes = 128;

// Compact text with sorted keys; throws on text that is not UTF-8.
std::string compact(const nlohmann::json& value) {
  // An indent of -1 gives a single line, and the last argument keeps non-ASCII text as raw UTF-8
  // instead of escaping it.
  return value.dump(-1, ' ', false);
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  // This is the non-throwing parse: malformed text yields a discarded value, which is turned into
  // nullopt.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Depth starts at 0 for the annotation itself, so any value nine levels below it fails, even a
// number. String and key lengths are counted in bytes here, not in characters.
bool value_within_limits(const nlohmann::json& value, int depth) {
  if (depth > kMaxValueDepth) return false;
  if (value.is_string()) return value.get_ref<const std::string&>().size() <= kMaxStringBytes;
  if (value.is_array()) {
    if (value.size() > kMaxArrayElements) return false;
    for (const auto& element : value) {
      if (!value_within_limits(element, depth + 1)) return false;
    }
    return true;
  }
  if (value.is_object()) {
    if (value.size() > kMaxObjectMembers) return false;
    for (const auto& [key, member] : value.items()) {
      if (key.size() > kMaxKeyBytes || !value_within_limits(member, depth + 1)) return false;
    }
    return true;
  }
  return true;
}

// The comment-context checks, one member at a time. Limits count Unicode characters.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool chars_at_most(std::string_view text, std::size_t limit) {
  return utf8::count_scalars(text) <= limit;
}

// A required text, trimmed, not empty, within `limit` characters.
std::optional<std::string_view> trimmed_text(const nlohmann::json& object, const char* key,
                                             std::size_t limit) {
  const std::string* text = text_member(object, key);
  if (!text) return std::nullopt;
  std::string_view trimmed = utf8::trim_white_space(*text);
  // The text is trimmed before the emptiness and length checks, so a text of only spaces fails.
  if (trimmed.empty() || !chars_at_most(trimmed, limit)) return std::nullopt;
  return trimmed;
}

bool is_web_address(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

std::optional<double> unit_number(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // The integers 0 and 1 pass too; NaN, infinities and anything outside [0, 1] fail.
  if (!std::isfinite(v) || v < 0.0 || v > 1.0) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> counter(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Negative integers and every floating-point number, even 3.0, are rejected.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

bool selection_valid(const nlohmann::json& selection, std::string_view target_type,
                     const std::string* target_uri) {
  auto type = trimmed_text(selection, "type", 64);
  if (!type) return false;
  // A page selection is valid only on a browser target and must name exactly the target's own http
  // or https address, at most 2048 characters long.
  if (*type == "page") {
    const std::string* url = text_member(selection, "url");
    return target_type == "browser" && url && is_web_address(*url) && chars_at_most(*url, 2048) &&
           target_uri && *url == *target_uri;
  }
  if (*type == "point") {
    return unit_number(selection, "x") && unit_number(selection, "y");
  }
  if (*type == "text_range") {
    auto start = counter(selection, "start");
    auto end = counter(selection, "end");
    auto start_line = counter(selection, "startLine");
    auto end_line = counter(selection, "endLine");
    const std::string* excerpt = text_member(selection, "excerpt");
    // Offsets may be equal, giving an empty range, but lines start at 1. For example start 10, end
    // 10, startLine 3, endLine 3 passes, while startLine 0 fails.
    return start && end && start_line && end_line && *end >= *start && *start_line >= 1 &&
           *start_line <= *end_line && excerpt && chars_at_most(*excerpt, 500);
  }
  // For example x 0.5 with width 0.5000005 sums to 1.0000005 and passes, while width 0.6 fails; a
  // zero width or height is rejected.
  if (*type == "image_region") {
    auto x = unit_number(selection, "x");
    auto y = unit_number(selection, "y");
    auto width = unit_number(selection, "width");
    auto height = unit_number(selection, "height");
    // The small allowance absorbs the rounding of coordinates computed in the page.
    return x && y && width && height && *width > 0.0 && *height > 0.0 && *x + *width <= 1.000001 &&
           *y + *height <= 1.000001;
  }
  return false;
}

bool comment_valid(const nlohmann::json& comment) {
  if (!comment.is_object()) return false;
  if (!trimmed_text(comment, "id", 128) || !trimmed_text(comment, "comment", 2000)) return false;
  auto target_it = comment.find("target");
  if (target_it == comment.end() || !target_it->is_object()) return false;
  const nlohmann::json& target = *target_it;
  auto target_type = trimmed_text(target, "type", 64);
  if (!target_type || (*target_type != "browser" && *target_type != "artifact")) return false;
  if (!trimmed_text(target, "id", 256) || !trimmed_text(target, "title", 512)) return false;
  const std::string* uri = nullptr;
  // A null uri counts as absent; any other non-string uri rejects the comment.
  if (auto it = target.find("uri"); it != target.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    uri = &it->get_ref<const std::string&>();
    if (!chars_at_most(*uri, 2048)) return false;
  }
  // A browser target must carry an http or https uri; an artifact target may have none.
  if (*target_type == "browser" && (!uri || !is_web_address(*uri))) return false;
  auto selection = comment.find("selection");
  if (selection == comment.end() || !selection->is_object()) return false;
  return selection_valid(*selection, *target_type, uri);
}

nlohmann::json attachment_value(const ExecAttachment& attachment) {
  return {
      {"mediaType", attachment.mime_type}, {"name", attachment.name}, {"path", attachment.path}};
}

bool blank(std::string_view text) {
  return utf8::trim_white_space(text).empty();
}

}  // namespace

PermissionLevel parse_permission_mode(std::string_view mode) {
  if (mode == "full" || mode == "full_access") return PermissionLevel::kFullAccess;
  if (mode == "restricted") return PermissionLevel::kRestricted;
  // Any other mode, an empty one included, falls back to the default level.
  return PermissionLevel::kDefault;
}

std::filesystem::path workspace_attachment_path(const std::filesystem::path& workspace,
                                                std::string_view session_id) {
  const std::string valid = utf8::to_valid(session_id);
  std::string part;
  // Only ASCII letters, digits and '-' are kept. Every other ASCII byte, and each multi-byte
  // character, becomes one '_', so "a b/é" becomes "a_b__". An empty id gives an empty last part.
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte >= 0x80) {
      // One character, however many bytes it has, becomes one "_".
      while (i + 1 < valid.size() && (static_cast<unsigned char>(valid[i + 1]) & 0xC0) == 0x80) {
        ++i;
      }
      part += '_';
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
               (byte >= '0' && byte <= '9') || byte == '-') {
      part += static_cast<char>(byte);
    } else {
      part += '_';
    }
  }
  return workspace / ".tormalind" / "attachments" / part;
}

std::optional<std::string> context_annotations(const std::optional<std::string>& user_context) {
  if (!user_context) return std::nullopt;
  // Text that is not valid UTF-8 is treated as empty and so gives no annotations.
  const std::string_view trimmed = utf8::trim_white_space(
      utf8::is_valid(*user_context) ? std::string_view(*user_context) : std::string_view());
  // The size limit is checked on the trimmed bytes before parsing, and again on the compact form.
  if (trimmed.empty() || trimmed.size() > kMaxContextBytes) return std::nullopt;
  auto value = parse_json(trimmed);
  if (!value) return std::nullopt;
  const nlohmann::json* list = nullptr;
  // Either a bare array of annotations or an object whose "annotations" member is an array is
  // accepted; any other shape gives nothing.
  if (value->is_array()) {
    list = &*value;
  } else if (value->is_object()) {
    auto it = value->find("annotations");
    if (it != value->end() && it->is_array()) list = &*it;
  }
  if (!list || list->size() > kMaxAnnotations) return std::nullopt;
  for (const auto& annotation : *list) {
    // One entry that is not an object, or that exceeds the limits, drops the whole list.
    if (!annotation.is_object() || !value_within_limits(annotation, 0)) return std::nullopt;
  }
  try {
    // The whole parsed value is compacted, so an object keeps its other members next to the
    // annotations.
    std::string text = compact(*value);
    if (text.size() > kMaxContextBytes) return std::nullopt;
    return text;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::expected<std::optional<std::string>, std::string> parse_comment_contexts(
    const std::optional<std::vector<nlohmann::json>>& comments) {
  // Having no comments is not an error: the success value is an empty optional.
  if (!comments || comments->empty()) return std::nullopt;
  if (comments->size() > kMaxCommentContexts) {
    return std::unexpected("单轮最多添加 " + std::to_string(kMaxCommentContexts) + " 条批注。");
  }
  for (const auto& comment : *comments) {
    // One invalid comment rejects the whole set with a single user-facing message.
    if (!comment_valid(comment)) {
      return std::unexpected(std::string("批注结构无效或内容超出限制，请检查选区和修改要求。"));
    }
  }
  std::string text;
  try {
    text = compact(nlohmann::json(*comments));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("批注序列化失败：") + e.what());
  }
  // The length limit applies to the compact serialization, after each comment passed its own
  // checks.
  if (text.size() > kMaxContextBytes) {
    return std::unexpected(std::string("批注内容过长，请精简后重试。"));
  }
  return text;
}

std::optional<std::string> build_turn_context_json(const std::optional<std::string>& user_context,
                                                   const std::optional<std::string>& annotations,
                                                   const std::vector<ExecAttachment>& attachments) {
  try {
    std::optional<std::string> context;
    // When both are present they are combined as {"annotations": ..., "userContext": ...}. If
    // either fails to parse, the context stays empty rather than keeping one of them.
    if (user_context && annotations) {
      auto user = parse_json(*user_context);
      auto notes = parse_json(*annotations);
      if (user && notes) {
        context = compact({{"annotations", std::move(*notes)}, {"userContext", std::move(*user)}});
      }
    } else if (user_context) {
      context = user_context;
    } else if (annotations) {
      context = annotations;
    }
    if (attachments.empty()) return context;

    nlohmann::json base = nlohmann::json::object();
    // Existing context becomes the base for the attachments. An array is wrapped as the
    // "annotations" member and an object is extended. Context that parses to a scalar drops
    // everything, and context that fails to parse starts from an empty object.
    if (auto parsed = context ? parse_json(*context) : std::nullopt) {
      if (parsed->is_array()) {
        base = {{"annotations", std::move(*parsed)}};
      } else if (parsed->is_object()) {
        base = std::move(*parsed);
      } else {
        return std::nullopt;
      }
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& attachment : attachments) list.push_back(attachment_value(attachment));
    // An "attachments" member already in the context is overwritten.
    base["attachments"] = std::move(list);
    return compact(base);
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be stored as JSON: the message goes without context.
    return std::nullopt;
  }
}

std::expected<void, std::string> store_user_message_context(
    store::Connection& conn, std::string_view session_id, std::string_view content,
    const std::optional<std::string>& context_json, bool update_existing) {
  // A new message is appended together with its context; the update path only fills in the context
  // of the message already stored.
  if (!update_existing) {
    auto stored = store::db_append_message(conn, session_id, "user", content, std::nullopt,
                                           std::nullopt, context_json);
    if (!stored) return std::unexpected(stored.error().text());
    return {};
  }
  // With nothing to add, the update succeeds and leaves the message untouched.
  if (!context_json) return {};
  auto newest = store::db_recent_messages(conn, session_id, 1);
  if (!newest) return std::unexpected(newest.error().text());
  // The newest message must be the user's own with identical content; otherwise the call fails
  // instead of putting the context on another message.
  if (newest->empty() || newest->back().role != "user" || newest->back().content != content) {
    return std::unexpected(std::string("找不到待补全附件上下文的用户消息"));
  }
  auto updated = store::db_set_message_context(conn, session_id, newest->back().id, *context_json);
  if (!updated) return std::unexpected(updated.error().text());
  return {};
}

std::string neutralize_program_tags(std::string_view untrusted) {
  constexpr std::string_view kName = "tormalind_";
  std::string out;
  out.reserve(untrusted.size());
  for (size_t i = 0; i < untrusted.size(); ++i) {
    // Only the '<' of an opening or closing tag that starts with the program's prefix is escaped
    // and the rest is copied, so a closing tag becomes "&lt;/" followed by its name, while other
    // tags stay as they are.
    if (untrusted[i] == '<') {
      std::string_view rest = untrusted.substr(i + 1);
      if (rest.starts_with('/')) rest.remove_prefix(1);
      if (rest.starts_with(kName)) {
        out += "&lt;";
        continue;
      }
    }
    out.push_back(untrusted[i]);
  }
  return out;
}

std::string compose_turn_text(std::string_view content,
                              const std::optional<std::vector<std::string>>& explicit_skills,
                              const std::optional<std::string>& validated_user_context,
                              const std::optional<std::string>& comment_contexts,
                              const std::vector<ExecAttachment>& attachments) {
  std::vector<std::string> parts;
  // Each block is the opening tag on its own line, then the body, then the closing tag on its own
  // line.
  auto tagged = [&](std::string_view tag, std::string_view body) {
    parts.push_back("<" + std::string(tag) + ">\n" + std::string(body) + "\n</" + std::string(tag) +
                    ">");
  };
  // Blocks come in a fixed order (user context, annotations, skills, attachments) with the message
  // last; blank texts add no block.
  if (validated_user_context && !blank(*validated_user_context)) {
    tagged("tormalind_user_context", neutralize_program_tags(*validated_user_context));
  }
  if (comment_contexts && !blank(*comment_contexts)) {
    tagged("tormalind_artifact_annotations", neutralize_program_tags(*comment_contexts));
  }
  if (explicit_skills && !explicit_skills->empty()) {
    std::string lines;
    for (const auto& skill : *explicit_skills) {
      // A separator goes before every element except the first, so even empty skill names keep a
      // line of their own.
      if (!lines.empty() || &skill != &explicit_skills->front()) lines += '\n';
      lines += neutralize_program_tags(skill);
    }
    tagged("tormalind_explicit_skills", lines);
  }
  if (!attachments.empty()) {
    std::string body =
        "用户已明确附加以下文件。请直接读取这些文件完成任务，不要要求用户再次提供路径。";
    for (const auto& attachment : attachments) {
      body += "\n- " + neutralize_program_tags(attachment.name) + ": " +
              neutralize_program_tags(attachment.path);
    }
    tagged("tormalind_attachments", body);
  }
  // The message itself is always present and is escaped like every other user-supplied text.
  parts.push_back(neutralize_program_tags(content));
  std::string text;
  for (const auto& part : parts) {
    // Blocks are joined by one empty line; with only the message "hi" the result is just "hi".
    if (!text.empty() || &part != &parts.front()) text += "\n\n";
    text += part;
  }
  return text;
}

}  // namespace vv::codex_runtime
