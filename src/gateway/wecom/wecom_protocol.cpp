/*
 * Builds and reads the JSON frames of the WeCom long connection. Every outgoing frame is an
 * envelope of cmd, headers.req_id and an optional body. Incoming fields are read through member
 * and string_member, which give null for a missing or mistyped field, so malformed frames turn
 * into nullopt or default values. wecom_inbound_message turns a message callback into an
 * InboundMessage whose "user:" or "group:" reply target parse_wecom_recipient reads back.
 * classify_wecom_media picks the media kind that the upload and media frames name.
 */
#include "gateway/wecom/wecom_protocol.hpp"

#include <limits>

#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::gateway {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(utf8::trim_white_space(s));
}

// The member when the value is an object holding it, else null.
const nlohmann::json* member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& value, const char* name) {
  const nlohmann::json* m = member(value, name);
  // A member that is present but not a string counts as absent, so a numeric req_id is treated
  // like no req_id.
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

nlohmann::json envelope(std::string cmd, const std::string& req_id, nlohmann::json body) {
  nlohmann::json frame = {{"cmd", std::move(cmd)}, {"headers", {{"req_id", req_id}}}};
  // A null body leaves the key out entirely; the ping frame is the one built that way.
  if (!body.is_null()) frame["body"] = std::move(body);
  return frame;
}

nlohmann::json markdown(const std::string& text) {
  return {{"content", text}};
}

// "create_time" seconds as milliseconds, saturating; 0 unless a non-negative integer.
std::uint64_t timestamp_ms(const nlohmann::json& body) {
  const nlohmann::json* t = member(body, "create_time");
  if (t == nullptr || !t->is_number_integer()) return 0;
  std::uint64_t seconds = 0;
  if (t->is_number_unsigned()) {
    seconds = t->get<std::uint64_t>();
  } else {
    const auto v = t->get<std::int64_t>();
    if (v < 0) return 0;
    seconds = static_cast<std::uint64_t>(v);
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

}  // namespace

// Each request id is a freshly generated UUID v4 string.
std::string new_wecom_req_id() {
  return new_uuid_v4();
}

std::string wecom_frame_text(const nlohmann::json& frame) {
  // Compact output (indent -1). With error_handler_t::replace, invalid UTF-8 inside strings
  // becomes U+FFFD instead of making dump throw.
  return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> wecom_trimmed_req_id(const nlohmann::json& frame) {
  const nlohmann::json* headers = member(frame, "headers");
  const std::string* id = headers != nullptr ? string_member(*headers, "req_id") : nullptr;
  if (id == nullptr) return std::nullopt;
  std::string t = trimmed(*id);
  // An id made only of white space counts as no id.
  if (t.empty()) return std::nullopt;
  return t;
}

// Only integer codes count. An unsigned value above the int64 maximum, such as
// 9223372036854775808, gives nullopt rather than a wrapped negative.
std::optional<std::int64_t> wecom_errcode(const nlohmann::json& frame) {
  const nlohmann::json* code = member(frame, "errcode");
  if (code == nullptr || !code->is_number_integer()) return std::nullopt;
  if (code->is_number_unsigned()) {
    const auto v = code->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  return code->get<std::int64_t>();
}

std::string wecom_errmsg(const nlohmann::json& frame) {
  const std::string* msg = string_member(frame, "errmsg");
  return msg != nullptr ? *msg : "unknown error";
}

std::optional<WeComFailure> wecom_failure(const nlohmann::json& frame) {
  const auto code = wecom_errcode(frame);
  // Code 0 is success, and so is a frame with no integer errcode.
  if (!code || *code == 0) return std::nullopt;
  return WeComFailure{*code, wecom_errmsg(frame)};
}

bool is_wecom_disconnected_event(const nlohmann::json& frame) {
  const std::string* cmd = string_member(frame, "cmd");
  if (cmd == nullptr || *cmd != "aibot_event_callback") return false;
  const nlohmann::json* body = member(frame, "body");
  const nlohmann::json* event = body != nullptr ? member(*body, "event") : nullptr;
  const std::string* type = event != nullptr ? string_member(*event, "eventtype") : nullptr;
  return type != nullptr && *type == "disconnected_event";
}

// The req_id string, the body, body.msgtype and body.from.userid are required; if any is missing,
// no message is built.
std::optional<InboundMessage> wecom_inbound_message(const nlohmann::json& frame) {
  const nlohmann::json* headers = member(frame, "headers");
  const std::string* raw_id = headers != nullptr ? string_member(*headers, "req_id") : nullptr;
  if (raw_id == nullptr) return std::nullopt;
  const std::string req_id = trimmed(*raw_id);
  const nlohmann::json* body = member(frame, "body");
  if (body == nullptr) return std::nullopt;
  const std::string* msgtype = string_member(*body, "msgtype");
  if (msgtype == nullptr) return std::nullopt;
  const nlohmann::json* from = member(*body, "from");
  const std::string* userid = from != nullptr ? string_member(*from, "userid") : nullptr;
  if (userid == nullptr) return std::nullopt;
  const std::string sender = trimmed(*userid);

  std::string text;
  std::optional<MediaAttachment> media;
  // The key comes from the first of media_id, file_id or url that is a string inside the body
  // member named after msgtype. For example, {"voice":{"file_id":" F1 "}} gives "F1". Without a
  // key the attachment carries no url.
  if (*msgtype == "voice" || *msgtype == "audio") {
    std::string key;
    if (const nlohmann::json* holder = member(*body, msgtype->c_str())) {
      for (const char* name : {"media_id", "file_id", "url"}) {
        if (const std::string* v = string_member(*holder, name)) {
          key = trimmed(*v);
          break;
        }
      }
    }
    text = key.empty() ? "[语音消息]" : "[语音消息: media_id=" + key + "]";
    MediaAttachment m;
    m.mime_type = "audio/unknown";
    if (!key.empty()) m.url = "wecom://voice/" + key;
    // req_id may still be empty here; that case is rejected below.
    m.file_name = "wecom_voice_" + req_id + ".bin";
    media = std::move(m);
  } else if (*msgtype == "text") {
    const nlohmann::json* holder = member(*body, "text");
    const std::string* content = holder != nullptr ? string_member(*holder, "content") : nullptr;
    // A text message without a content string is dropped. Content that is only white space trims
    // to empty and is rejected below.
    if (content == nullptr) return std::nullopt;
    text = trimmed(*content);
  } else {
    // Other message types still reach the inbound queue, as a placeholder text naming the type.
    text = "[企业微信非文本消息: " + *msgtype + "]";
  }
  if (sender.empty() || text.empty() || req_id.empty()) return std::nullopt;

  const std::string* chattype = string_member(*body, "chattype");
  const bool group = chattype != nullptr && *chattype == "group";
  std::string key = sender;
  // A group conversation is keyed by its chatid and a private one by the sender. For example,
  // "group:g1" or "user:alice"; a group without a chatid is dropped.
  if (group) {
    const std::string* chatid = string_member(*body, "chatid");
    key = chatid != nullptr ? trimmed(*chatid) : std::string();
  }
  if (key.empty()) return std::nullopt;
  const std::string conversation = (group ? "group:" : "user:") + key;

  InboundMessage m;
  const std::string* msgid = string_member(*body, "msgid");
  const std::string id = msgid != nullptr ? trimmed(*msgid) : std::string();
  // Falls back to the callback's req_id when msgid is absent or blank.
  m.message_id = id.empty() ? req_id : id;
  m.channel = "wecom";
  m.sender_id = sender;
  m.text = std::move(text);
  m.reply_target = conversation;
  m.sender_name = sender;
  m.conversation_id = conversation;
  m.media = std::move(media);
  m.routing_state =
      nlohmann::json{{"req_id", req_id}, {"chatid", key}, {"chat_type", group ? 2 : 1}};
  m.timestamp_ms = timestamp_ms(*body);
  m.is_group = group;
  return m;
}

// For example, "group: g1 " gives {"g1", 2}, "user:" gives the user-empty error, and a bare "bob"
// is taken as the user "bob" with type 1.
std::expected<WeComRecipient, GatewayError> parse_wecom_recipient(std::string_view text) {
  struct Prefix {
    std::string_view prefix;
    int chat_type;
    const char* empty;
  };
  static constexpr Prefix kPrefixes[] = {{"group:", 2, "WeCom group recipient is empty"},
                                         {"user:", 1, "WeCom user recipient is empty"}};
  for (const auto& p : kPrefixes) {
    if (!text.starts_with(p.prefix)) continue;
    std::string id = trimmed(text.substr(p.prefix.size()));
    if (id.empty()) return fail(p.empty);
    return WeComRecipient{std::move(id), p.chat_type};
  }
  std::string id = trimmed(text);
  if (id.empty()) return fail("WeCom recipient is empty");
  return WeComRecipient{std::move(id), 1};
}

// kFile breaks out to the shared return, so that value and any value outside the enum give "file".
std::string_view wecom_media_word(WeComMediaKind kind) {
  switch (kind) {
    case WeComMediaKind::kImage:
      return "image";
    case WeComMediaKind::kVideo:
      return "video";
    case WeComMediaKind::kVoice:
      return "voice";
    case WeComMediaKind::kFile:
      break;
  }
  return "file";
}

// For example, "Image/PNG " of 12 MiB matches the image rule after trimming and lowercasing, but
// exceeds 10485760 bytes and becomes kFile. Only exactly "audio/amr" of up to 2097152 bytes is
// voice. Anything above kWeComMaxFileBytes is refused before any rule is tried.
std::expected<WeComMediaKind, GatewayError> classify_wecom_media(std::string_view mime_type,
                                                                 std::uint64_t size) {
  if (size > kWeComMaxFileBytes) {
    return fail(GatewayErrorCode::kBadMedia, "WeCom file is too large: " + std::to_string(size) +
                                                 " bytes > " + std::to_string(kWeComMaxFileBytes) +
                                                 " bytes");
  }
  struct Rule {
    WeComMediaKind kind;
    std::string_view mime;
    bool prefix;
    std::uint64_t limit;
  };
  static constexpr Rule kRules[] = {
      {WeComMediaKind::kImage, "image/", true, 10485760},
      {WeComMediaKind::kVideo, "video/", true, 10485760},
      {WeComMediaKind::kVoice, "audio/amr", false, 2097152},
  };
  const std::string mime = utf8::ascii_lower(utf8::trim_white_space(mime_type));
  for (const auto& r : kRules) {
    const bool match = r.prefix ? mime.starts_with(r.mime) : mime == r.mime;
    if (match) return size <= r.limit ? r.kind : WeComMediaKind::kFile;
  }
  return WeComMediaKind::kFile;
}

nlohmann::json wecom_subscribe_frame(const std::string& req_id, const std::string& bot_id,
                                     const std::string& secret) {
  // The only frame that carries the robot secret.
  return envelope("aibot_subscribe", req_id, {{"bot_id", bot_id}, {"secret", secret}});
}

nlohmann::json wecom_ping_frame(const std::string& req_id) {
  return envelope("ping", req_id, nullptr);
}

nlohmann::json wecom_respond_frame(const std::string& callback_req_id, const std::string& text) {
  // The reply reuses the callback's req_id as its own id instead of a fresh one.
  return envelope("aibot_respond_msg", callback_req_id,
                  {{"msgtype", "markdown"}, {"markdown", markdown(text)}});
}

nlohmann::json wecom_send_text_frame(const std::string& req_id, const WeComRecipient& to,
                                     const std::string& text) {
  return envelope("aibot_send_msg", req_id,
                  {{"chatid", to.chat_id},
                   {"chat_type", to.chat_type},
                   {"msgtype", "markdown"},
                   {"markdown", markdown(text)}});
}

nlohmann::json wecom_upload_init_frame(const std::string& req_id, WeComMediaKind kind,
                                       const std::string& file_name, std::uint64_t total_size,
                                       std::uint64_t total_chunks, const std::string& md5) {
  return envelope("aibot_upload_media_init", req_id,
                  {{"type", wecom_media_word(kind)},
                   {"filename", file_name},
                   {"total_size", total_size},
                   {"total_chunks", total_chunks},
                   {"md5", md5}});
}

nlohmann::json wecom_upload_chunk_frame(const std::string& req_id, const std::string& upload_id,
                                        std::uint64_t index, std::string_view bytes) {
  // The chunk's raw bytes travel as standard base64 in base64_data.
  return envelope("aibot_upload_media_chunk", req_id,
                  {{"upload_id", upload_id},
                   {"chunk_index", index},
                   {"base64_data", base64::encode_standard(bytes)}});
}

nlohmann::json wecom_upload_finish_frame(const std::string& req_id, const std::string& upload_id) {
  return envelope("aibot_upload_media_finish", req_id, {{"upload_id", upload_id}});
}

// The kind's word names both msgtype and the body member, as in
// {"msgtype":"image","image":{"media_id":...}}. Unlike the text frame, no chat_type is sent. A
// video also gets the file name as title and an empty description.
nlohmann::json wecom_media_frame(const std::string& req_id, const WeComRecipient& to,
                                 WeComMediaKind kind, const std::string& media_id,
                                 const std::string& file_name) {
  const std::string word(wecom_media_word(kind));
  nlohmann::json media = {{"media_id", media_id}};
  if (kind == WeComMediaKind::kVideo) {
    media["title"] = file_name;
    media["description"] = "";
  }
  return envelope("aibot_send_msg", req_id,
                  {{"chatid", to.chat_id}, {"msgtype", word}, {word, std::move(media)}});
}

}  // namespace vv::gateway
