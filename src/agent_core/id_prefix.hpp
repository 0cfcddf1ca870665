// Matching an id given in short form against a full id (byte-wise).
#pragma once

#include <string_view>

namespace vv::agent_core {

// True when `full` begins with `referenced`, or when both share their first
// min(8, full's length) bytes and `referenced` is at least that long.
bool matches_id_prefix(std::string_view referenced, std::string_view full);

}  // namespace vv::agent_core
