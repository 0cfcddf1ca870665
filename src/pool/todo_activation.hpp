// Starting pending todos that belong to no pool (the Zir patrol's hand-over).
//
// Todo runs are not part of this build yet: the call logs that it was skipped (debug) and
// answers absent (nothing was looked at).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "async/task.hpp"
#include "host/app_handle.hpp"
#include "pool/pool_error.hpp"
#include "store/main_connection.hpp"

namespace vv::pool {

// How many pending todos were started, or the listing error; absent when todo activation is
// not available in this build.
[[nodiscard]] async::Task<std::optional<std::expected<uint32_t, PoolError>>>
patrol_activate_pending_todos(host::AppHandle& app, store::MainConnection& db);

}  // namespace vv::pool
