#include "pool/todo_activation.hpp"

#include "pool/zir_roster.hpp"
#include "util/log.hpp"

namespace vv::pool {

[[nodiscard]] async::Task<std::optional<std::expected<uint32_t, PoolError>>>
patrol_activate_pending_todos(host::AppHandle&, store::MainConnection&) {
  log::debug(kPoolTarget, "Pending todo activation skipped: todo runs are not built yet");
  co_return std::nullopt;
}

}  // namespace vv::pool
