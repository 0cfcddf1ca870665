// The WeCom smart-robot long connection's frames: the endpoint, the envelope ("cmd",
// "headers"."req_id", "body", and "errcode"/"errmsg" of answers), how an incoming frame is
// told apart (answer or callback), the record a message callback becomes, and the bodies of
// the frames the channel sends. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/channel.hpp"

namespace vv::gateway {

inline constexpr std::string_view kWeComTarget = "ondrelle_tormalind_lib::gateway::wecom";
// Scheme and host only: the request line asks for "/", on port 443.
inline constexpr std::string_view kWeComEndpoint = "wss://openws.wecom.velmora.ai";

// A random version-4 UUID in lowercase, the id of every frame the client starts.
std::string new_wecom_req_id();

// The frame's text as it goes out: compact JSON, bad UTF-8 in strings replaced.
std::string wecom_frame_text(const nlohmann::json& frame);

// "headers"."req_id" trimmed, when it is a string that is not blank.
std::optional<std::string> wecom_trimmed_req_id(const nlohmann::json& frame);

// "errcode" when it is an integer that fits a signed 64-bit value (fractions and larger
// numbers do not count).
std::optional<std::int64_t> wecom_errcode(const nlohmann::json& frame);
// "errmsg" when it is a string, else "unknown error".
std::string wecom_errmsg(const nlohmann::json& frame);

// An answer's failure: a non-zero integer "errcode". Missing, zero or non-integer is success.
struct WeComFailure {
  std::int64_t errcode;
  std::string errmsg;
};
std::optional<WeComFailure> wecom_failure(const nlohmann::json& frame);

// Whether the frame is an "aibot_event_callback" whose "body"."event"."eventtype" is
// "disconnected_event".
bool is_wecom_disconnected_event(const nlohmann::json& frame);

// The record an "aibot_msg_callback" frame becomes; nothing when a required member is
// missing or the sender, text, request id or conversation key is empty.
std::optional<InboundMessage> wecom_inbound_message(const nlohmann::json& frame);

struct WeComRecipient {
  std::string chat_id;
  int chat_type = 1;  // 1 a user, 2 a group
};
// "group:<id>", "user:<id>" or a bare user id; the prefixes only at the very start.
std::expected<WeComRecipient, GatewayError> parse_wecom_recipient(std::string_view text);

enum class WeComMediaKind { kImage, kVideo, kVoice, kFile };
inline constexpr std::uint64_t kWeComMaxFileBytes = 20971520;
inline constexpr std::uint64_t kWeComChunkBytes = 524288;
// "image", "video", "voice" or "file".
std::string_view wecom_media_word(WeComMediaKind kind);
// The kind the MIME type and size call for; an attachment over 20 MiB is refused.
std::expected<WeComMediaKind, GatewayError> classify_wecom_media(std::string_view mime_type,
                                                                 std::uint64_t size);

// The frames the client sends.
nlohmann::json wecom_subscribe_frame(const std::string& req_id, const std::string& bot_id,
                                     const std::string& secret);
nlohmann::json wecom_ping_frame(const std::string& req_id);
nlohmann::json wecom_respond_frame(const std::string& callback_req_id, const std::string& text);
nlohmann::json wecom_send_text_frame(const std::string& req_id, const WeComRecipient& to,
                                     const std::string& text);
nlohmann::json wecom_upload_init_frame(const std::string& req_id, WeComMediaKind kind,
                                       const std::string& file_name, std::uint64_t total_size,
                                       std::uint64_t total_chunks, const std::string& md5);
nlohmann::json wecom_upload_chunk_frame(const std::string& req_id, const std::string& upload_id,
                                        std::uint64_t index, std::string_view bytes);
nlohmann::json wecom_upload_finish_frame(const std::string& req_id, const std::string& upload_id);
nlohmann::json wecom_media_frame(const std::string& req_id, const WeComRecipient& to,
                                 WeComMediaKind kind, const std::string& media_id,
                                 const std::string& file_name);

}  // namespace vv::gateway
