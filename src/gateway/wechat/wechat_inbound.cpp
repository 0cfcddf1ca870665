/*
 * Turns iLink message objects into inbound records and later adds at most one downloaded
 * attachment to each. Every field is read through member(), which answers a shared null for a
 * non-object or a missing key, so malformed input yields no record instead of an exception.
 * parse_wechat_message picks the text or a placeholder, builds the reply target and conversation
 * id, and copies the item list into the routing state. attach_wechat_media reads that list back,
 * picks the first item with a media object and a key, downloads it under a size limit, and names
 * the file by item type.
 */
#include "gateway/wechat/wechat_inbound.hpp"

#include "gateway/wechat/ilink_client.hpp"
#include "gateway/wechat/wechat_media.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::gateway::wechat {

namespace {

// Any of these members marks an item as voice alongside type 3; a transcription is looked for in
// them in this order.
constexpr std::string_view kVoiceMembers[] = {"voice_item", "audio_item", "speech_item"};

// The member when `value` is an object that has it, else null.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
  // A static null lets every path return a reference; it is const, so callers cannot change it.
  static const nlohmann::json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

std::string string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json& m = member(value, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

// A whole number that is not negative, whichever way the value was built.
std::optional<std::uint64_t> as_unsigned(const nlohmann::json& m) {
  if (m.is_number_unsigned()) return m.get<std::uint64_t>();
  // A signed value is accepted only when it is not negative: 5 gives 5, -1 gives nothing, and a
  // floating value such as 5.0 also gives nothing.
  if (m.is_number_integer() && m.get<std::int64_t>() >= 0) return m.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value, std::string_view key) {
  return as_unsigned(member(value, key));
}

bool blank(std::string_view s) {
  return utf8::trim_white_space(s).empty();
}

bool is_voice_item(const nlohmann::json& item) {
  if (unsigned_member(item, "type") == 3u) return true;
  for (auto key : kVoiceMembers) {
    if (!member(item, key).is_null()) return true;
  }
  return false;
}

// The first non-empty transcription the voice item carries.
std::string voice_item_text(const nlohmann::json& item) {
  for (auto key : kVoiceMembers) {
    std::string text = string_member(member(item, key), "text");
    if (!text.empty()) return text;
  }
  // No member held a transcription, so the item's own "text" is the last resort.
  return string_member(item, "text");
}

bool has_item_of_type(const nlohmann::json& items, std::uint64_t type) {
  for (const auto& item : items) {
    if (unsigned_member(item, "type") == type) return true;
  }
  return false;
}

}  // namespace

std::optional<InboundMessage> parse_wechat_message(const nlohmann::json& message) {
  // An absent, negative or non-integer type compares unequal to 1 and is rejected as well.
  if (unsigned_member(message, "message_type") != 1u) return std::nullopt;
  const nlohmann::json& from = member(message, "from_user_id");
  if (!from.is_string() || from.get_ref<const std::string&>().empty()) return std::nullopt;
  const nlohmann::json& items = member(message, "item_list");
  if (!items.is_array()) return std::nullopt;

  const std::string sender = from.get<std::string>();
  std::string message_id;
  const nlohmann::json& id = member(message, "message_id");
  // A numeric id becomes its decimal text and a non-empty string is kept as it is. Otherwise a
  // fresh UUID is used, which is never empty, so such a message always passes the duplicate filter
  // as new.
  if (auto number = as_unsigned(id)) {
    message_id = std::to_string(*number);
  } else if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
    message_id = id.get<std::string>();
  } else {
    message_id = new_uuid_v4();
  }

  std::optional<std::string> text;
  for (const auto& item : items) {
    if (unsigned_member(item, "type") != 1u) continue;
    std::string t = string_member(member(item, "text_item"), "text");
    // Only the first type-1 item counts: with a blank first text item the loop still breaks, so
    // items of " " and then "hi" give a placeholder, not "hi".
    if (!blank(t)) text = std::move(t);
    break;
  }
  bool placeholder_text = false;
  if (!text) {
    placeholder_text = true;
    const nlohmann::json* voice = nullptr;
    for (const auto& item : items) {
      if (is_voice_item(item)) {
        voice = &item;
        break;
      }
    }
    if (voice) {
      const std::string said = voice_item_text(*voice);
      const auto trimmed = utf8::trim_white_space(said);
      // The transcription is trimmed; when nothing is left the bare voice placeholder is used,
      // otherwise the placeholder, a space and the trimmed text.
      text = trimmed.empty() ? std::string("[语音消息]") : "[语音消息] " + std::string(trimmed);
    } else if (has_item_of_type(items, 2)) {
      text = "[图片消息]";
    } else if (has_item_of_type(items, 4)) {
      text = "[文件消息]";
    } else if (!items.empty()) {
      // This is the type of the first item, or 0 when that item has no usable type.
      text = "[微信非文本消息: type=" +
             std::to_string(unsigned_member(items.front(), "type").value_or(0)) + "]";
    } else {
      // An empty item list with no text gives no record.
      return std::nullopt;
    }
  }

  InboundMessage out;
  if (placeholder_text) {
    // A voice message reaches the consumer with a reference even when its audio never arrives.
    for (const auto& item : items) {
      // Only a voice item without a usable transcription gets this reference-only attachment;
      // attach_wechat_media replaces it when a download succeeds.
      if (is_voice_item(item) && blank(voice_item_text(item))) {
        out.media = MediaAttachment{"audio/unknown", "wechat://message/" + message_id, std::nullopt,
                                    "wechat_voice_" + message_id + ".bin"};
        break;
      }
    }
  }
  const std::string session_id = string_member(message, "session_id");
  const std::string context_token = string_member(message, "context_token");
  out.message_id = message_id;
  out.channel = "wechat";
  out.sender_id = sender;
  out.text = std::move(*text);
  // With a context token the target is the sender, a bar and the token, such as "u1|abc"; without
  // one it is just "u1".
  out.reply_target = context_token.empty() ? sender : sender + "|" + context_token;
  out.sender_name = sender;
  out.conversation_id = session_id.empty() ? "dm:" + sender : "group:" + session_id;
  if (!session_id.empty()) out.group_name = session_id;
  // The item list stored here is what attach_wechat_media reads later; the other fields can be
  // used to route a reply.
  out.routing_state = nlohmann::json{{"context_token", context_token},
                                     {"from_user_id", sender},
                                     {"item_list", items},
                                     {"session_id", session_id}};
  // create_time_ms is used when it is a non-negative integer; otherwise the current time is used.
  out.timestamp_ms = unsigned_member(message, "create_time_ms").value_or(now_millis());
  out.is_group = !session_id.empty();
  return out;
}

std::vector<InboundMessage> parse_wechat_updates(const nlohmann::json& batch) {
  std::vector<InboundMessage> out;
  if (const nlohmann::json& msgs = member(batch, "msgs"); msgs.is_array()) {
    for (const auto& m : msgs) {
      if (auto record = parse_wechat_message(m)) out.push_back(std::move(*record));
    }
  }
  // Unlike "msgs", a lone "msg" must be an object.
  if (const nlohmann::json& msg = member(batch, "msg"); msg.is_object()) {
    if (auto record = parse_wechat_message(msg)) out.push_back(std::move(*record));
  }
  return out;
}

std::uint64_t wechat_media_limit(int item_type) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Any type other than 2, 3 and 5, file included, falls to the default of 50 MiB, that is
  // 52428800 bytes.
  switch (item_type) {
    case 2:
      return 20 * kMiB;  // image
    case 3:
      return 20 * kMiB;  // voice
    case 5:
      return 100 * kMiB;  // video
    default:
      return 50 * kMiB;  // file
  }
}

namespace {

// The file name an image's own address gives, when it gives one.
std::optional<std::string> image_name_from_url(const std::string& url) {
  const auto slash = url.find_last_of("/\\");
  std::string_view name =
      slash == std::string::npos ? std::string_view(url) : std::string_view(url).substr(slash + 1);
  name = utf8::trim_white_space(name);
  // The text after the last slash or backslash, trimmed and cut at '?': "/dir/pic.png?x=1" gives
  // "pic.png".
  name = name.substr(0, name.find('?'));
  if (blank(name)) return std::nullopt;
  return std::string(name);
}

std::string image_mime_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // The match ignores case ("PNG" gives png); no extension or an unknown one falls back to JPEG.
  if (dot == std::string_view::npos) return "image/jpeg";
  const std::string ext = utf8::ascii_lower(file_name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

// The first item with a downloadable media object, with its type and key text.
struct MediaPick {
  std::uint64_t type = 0;
  const nlohmann::json* item = nullptr;
  const nlohmann::json* media = nullptr;
  std::string key;
};

std::optional<MediaPick> pick_media_item(const nlohmann::json& items) {
  static constexpr std::pair<std::uint64_t, std::string_view> kKinds[] = {
      {2, "image_item"}, {3, "voice_item"}, {4, "file_item"}, {5, "video_item"}};
  for (const auto& item : items) {
    const auto type = unsigned_member(item, "type");
    if (!type) continue;
    for (const auto& [kind, key] : kKinds) {
      if (*type != kind) continue;
      const nlohmann::json& holder = member(item, key);
      const nlohmann::json& media = member(holder, "media");
      // A break leaves only the inner loop, so an item without a holder object, a media object or
      // a key is skipped and the next item is tried.
      if (!holder.is_object() || !media.is_object()) break;
      std::string aes_key;
      if (kind == 2) {
        aes_key = string_member(holder, "aeskey");
        // An image's key comes from the holder's "aeskey" first and from the media's "aes_key"
        // when that one is blank.
        if (blank(aes_key)) aes_key = string_member(media, "aes_key");
      } else {
        aes_key = string_member(media, "aes_key");
      }
      if (blank(aes_key)) break;
      return MediaPick{kind, &item, &media, std::move(aes_key)};
    }
  }
  return std::nullopt;
}

}  // namespace

async::Task<InboundMessage> attach_wechat_media(InboundMessage record, net::HttpClient& http) {
  // A record without a routing state or an item list comes back unchanged.
  if (!record.routing_state) co_return record;
  const nlohmann::json& items = member(*record.routing_state, "item_list");
  if (!items.is_array()) co_return record;
  auto pick = pick_media_item(items);
  if (!pick) co_return record;
  const auto limit = wechat_media_limit(static_cast<int>(pick->type));
  auto bytes =
      co_await download_wechat_media(http, *pick->media, pick->key, wechat_cipher_size(limit));
  if (bytes && bytes->size() > limit) {
    // An oversized result becomes a kBadMedia error, so it takes the same logged failure path as a
    // failed download.
    bytes = fail(GatewayErrorCode::kBadMedia,
                 "WeChat media is larger than " + std::to_string(limit) + " bytes");
  }
  if (!bytes) {
    log::warn(kWechatTarget, "WeChat inbound media download failed for message " +
                                 record.message_id + ": " + bytes.error().text());
    // On failure the record is returned as it is, still holding any voice reference that parsing
    // gave it.
    co_return record;
  }
  const std::string& id = record.message_id;
  MediaAttachment media;
  if (const nlohmann::json& url = member(*pick->media, "full_url"); url.is_string()) {
    media.url = url.get<std::string>();
  }
  media.data = std::move(*bytes);
  switch (pick->type) {
    case 2: {
      auto name = image_name_from_url(string_member(member(*pick->item, "image_item"), "url"));
      // The name from the image item's url is used when it has one, else "wechat_image_<id>.jpg";
      // the MIME type then follows that name's extension.
      media.file_name = name.value_or("wechat_image_" + id + ".jpg");
      media.mime_type = image_mime_type(*media.file_name);
      break;
    }
    case 3:
      media.file_name = "wechat_voice_" + id + ".silk";
      media.mime_type = "audio/silk";
      break;
    case 4: {
      std::string name = string_member(member(*pick->item, "file_item"), "file_name");
      // The file item's own name is kept unless it is blank.
      media.file_name = blank(name) ? "wechat_file_" + id + ".bin" : name;
      media.mime_type = "application/octet-stream";
      break;
    }
    // pick_media_item returns only types 2 to 5, so this branch handles type 5, video.
    default:
      media.file_name = "wechat_video_" + id + ".mp4";
      media.mime_type = "video/mp4";
      break;
  }
  record.media = std::move(media);
  co_return record;
}

}  // namespace vv::gateway::wechat
