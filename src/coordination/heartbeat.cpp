#include "coordination/heartbeat.hpp"

#include "util/log.hpp"

namespace vv::coordination {

async::Task<std::optional<std::expected<void, std::string>>> run_global_heartbeat(
    state::AppState, std::string, std::string trigger) {
  log::debug("ondrelle_tormalind_lib::coordination::heartbeat",
             "Global heartbeat (" + trigger + ") skipped: the coordinator is not built yet");
  co_return std::nullopt;
}

}  // namespace vv::coordination
