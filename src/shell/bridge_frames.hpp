// The text of the bridge's frames: replies, the answer to a frame that is no call, and the
// server's close frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "util/json/decoder.hpp"

namespace vv::shell {

inline constexpr std::string_view kMalformedFrame = "malformed call frame";
// Answered (with a null id) when a frame has no id that can be read: its caller cannot be told
// which call failed, but is told why.
inline constexpr std::string_view kUnreadableId = "malformed call frame: its id cannot be read";

// Frames come from a page, whose strings may hold half of a surrogate pair.
inline constexpr json::ParseOptions kFrameText{.replace_lone_surrogates = true};

// Where the id's text sits in a frame.
struct IdSpan {
  std::size_t at = 0;
  std::size_t size = 0;
};

// The id is the call's own JSON text, as it came; the value is already JSON text (in its
// writer's key order). Both go in as they are.
std::string reply_frame(std::string_view id, const commands::CommandResult& result);

// The last "id" member of the top-level object, found without descending into the values of
// the others, so that a frame that cannot be read whole (nested too deeply, broken after its
// id) is still answered with its id and an id the reader would refuse (a number beyond its
// range) is kept exactly. Empty when there is none or its text is not a JSON value.
std::optional<IdSpan> frame_id(std::string_view text);

// A frame's text without a leading byte-order mark, which a JSON reader may ignore.
std::string_view without_bom(std::string_view text);

// The answer to a frame that is no call, with its id when that can be read.
std::string refusal_frame(std::string_view text);

// The server's close frame (unmasked) with a status code and a short reason.
std::string close_frame(std::uint16_t code, std::string_view reason);

}  // namespace vv::shell
