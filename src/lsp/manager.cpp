/*
 * The count is read before the map is cleared under the manager's lock, and clearing destroys each
 * session object the map owns.
 */
#include "lsp/manager.hpp"

#include "util/log.hpp"

namespace vv::lsp {

async::Task<std::size_t> LspManager::stop_all() {
  auto sessions = co_await sessions_.lock();
  const auto count = sessions->size();
  sessions->clear();
  log::info(kLspManagerTarget, "Stopped all " + std::to_string(count) + " LSP session(s)");
  co_return count;
}

}  // namespace vv::lsp
