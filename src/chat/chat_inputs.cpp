/*
 * Declares the JSON form of the older attachment argument, whose media type is read from
 * `mediaType` or `media_type`.
 */
#include "chat/chat_inputs.hpp"

#include "util/json/record.hpp"

namespace vv::chat {

VV_JSON_SCHEMA(
    LegacyChatAttachment, "LegacyChatAttachment",
    json::field("mediaType", &LegacyChatAttachment::media_type).also_read_as("media_type"),
    json::field("path", &LegacyChatAttachment::path),
    json::field("data", &LegacyChatAttachment::data),
    json::field("filename", &LegacyChatAttachment::filename))

}  // namespace vv::chat
