// One pool as the coordinator's heartbeat sees it: the inbox of messages since a watermark, the
// project-state digest and the text block that opens a coordinator patrol turn. Building it is
// pure computation; the callers read the inputs under the database lock and release it first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pool/coordinator/project_digest.hpp"
#include "store/pool_records.hpp"

namespace vv::pool {

// The window of a pool's newest chat lines the coordinator looks at.
inline constexpr int64_t kHeartbeatMessageWindow = 200;

inline constexpr std::string_view kCoordinatorSessionPrefix = "ondrelle_pool_";

struct PoolHeartbeatContext {
  std::string pool_id;
  std::string pool_name;
  std::string session_id;
  std::string context_text;
  ProjectStateDigest digest;
  std::optional<std::string> org_spec;
  int64_t latest_message_id = 0;
};

// The first `n` characters and "..." when the text is longer; the text itself otherwise.
std::string cut_chars(std::string_view text, std::size_t n);

bool is_heartbeat_inbox_message(int64_t watermark, const std::vector<std::string>& zir_ids,
                                const store::PoolMessage& message);

// None when the pool needs no coordinator turn. `messages` oldest first.
std::optional<PoolHeartbeatContext> build_pool_heartbeat_context(
    const store::PoolSession& pool, const std::vector<store::PoolMessage>& messages,
    const std::vector<store::ZirTodo>& todos, const std::vector<std::string>& zir_ids,
    int64_t watermark);

}  // namespace vv::pool
