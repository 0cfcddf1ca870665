// The language-server manager: one session per project folder and language (the server
// process, its local bridge and their tasks), behind the manager's own asynchronous lock.
// Built empty at start with the client name "Velmora Vido"; the IDE pane adds sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "async/mutex.hpp"
#include "async/task.hpp"

namespace vv::lsp {

inline constexpr std::string_view kLspManagerTarget = "ondrelle_tormalind_lib::lsp::manager";

// A running session; dropping it ends its language server.
class LspSession {
 public:
  virtual ~LspSession() = default;
  // The port of the session's bridge and the token a client presents to it.
  std::uint16_t port = 0;
  std::string token;
};

class LspManager {
 public:
  explicit LspManager(std::string client_name) : client_name_(std::move(client_name)) {}

  const std::string& client_name() const { return client_name_; }
  async::AsyncMutex<std::map<std::string, std::unique_ptr<LspSession>>>& sessions() {
    return sessions_;
  }

  // Removes every session under the lock and logs "Stopped all N LSP session(s)".
  [[nodiscard]] async::Task<std::size_t> stop_all();

 private:
  std::string client_name_;
  async::AsyncMutex<std::map<std::string, std::unique_ptr<LspSession>>> sessions_;
};

}  // namespace vv::lsp
