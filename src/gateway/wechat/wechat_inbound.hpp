// iLink message objects to inbound records, and the one media attachment a record may carry.
//
// Only users' messages ("message_type" 1 with a sender and an item list) become records; the
// text is the first non-blank text item, else a placeholder for the voice, image, file or
// other item. A record keeps the message's item list in its routing state, from which
// `attach_wechat_media` later downloads and decrypts the first usable media item. Parsing is
// pure and never fails; a failed download only loses the attachment. Any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "gateway/channel.hpp"
#include "net/http_client.hpp"

namespace vv::gateway::wechat {

// The record of one message, or nothing when the message is not a user's message with content.
std::optional<InboundMessage> parse_wechat_message(const nlohmann::json& message);

// The records of "msgs" (in order), then the record of "msg"; ignored messages give nothing.
std::vector<InboundMessage> parse_wechat_updates(const nlohmann::json& batch);

// The record with its attachment when the first usable media item of its routing state could
// be downloaded and decrypted, else unchanged (the failure is logged). `http` is the listener
// run's or the local request's client.
[[nodiscard]] async::Task<InboundMessage> attach_wechat_media(InboundMessage record,
                                                              net::HttpClient& http);

// The most bytes a downloaded attachment of an item type (2 image, 3 voice, 4 file, 5 video)
// may have once decrypted.
std::uint64_t wechat_media_limit(int item_type);

}  // namespace vv::gateway::wechat
