#include "skills/curator.hpp"

#include "util/log.hpp"

namespace vv::skills {

async::Task<void> curator_maybe_run(state::AppState) {
  log::debug("ondrelle_tormalind_lib::skills::curator",
             "Curator check skipped: the skill curator is not built yet");
  co_return;
}

}  // namespace vv::skills
