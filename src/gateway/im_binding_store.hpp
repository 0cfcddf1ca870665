// The IM conversation bindings as the inbound consumer writes them and the reply reads them.
// Callers hold the main database lock.
#pragma once

#include <optional>
#include <string_view>

#include "store/memory_records.hpp"
#include "store/sqlite.hpp"

namespace vv::gateway {

// Inserts the binding or, for a known key, overwrites everything but its key and created_at.
// created_at (on insert), updated_at and last_inbound_at all take `binding.updated_at`.
[[nodiscard]] store::StoreResult<void> db_upsert_im_session_binding(
    store::Connection& conn, const store::ImSessionBinding& binding);

// The session's most recently updated binding on the channel.
[[nodiscard]] store::StoreResult<std::optional<store::ImSessionBinding>> db_newest_im_binding(
    store::Connection& conn, std::string_view session_id, std::string_view channel);

}  // namespace vv::gateway
