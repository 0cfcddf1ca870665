/*
 * Starts and stops one language-server process per project folder and language, and runs the IDE
 * commands that wrap them. start_lsp_session first looks the key up in the manager's session map
 * under its lock. Only when the key is absent does it pick an available catalogue server, open a
 * loopback listener and spawn the server in the project folder with piped standard streams. It
 * then hands the listener, the pipes and the accepted tokens to a detached bridge task, and stores
 * the session under the lock afterwards. stop_lsp_session extracts the session, so it is destroyed
 * after the lock is released.
 */
#include "ide/lsp_commands.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ide/project_paths.hpp"
#include "lsp/bridge.hpp"
#include "platform/runtime_tools.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace vv::ide {

namespace {

// A running server: dropping the session kills it.
struct RunningSession final : lsp::LspSession {
  // Takes ownership of the spawned child; the caller fills in the inherited port and token
  // afterwards.
  explicit RunningSession(platform::ChildProcess p) : process(std::move(p)) {}
  platform::ChildProcess process;
};

// The map key, e.g. "/work/app" and "rust" give "/work/app|rust".
std::string session_key(const std::string& project_dir, const std::string& language) {
  return project_dir + "|" + language;
}

// A loopback listener on a port the system chooses. It stays open and goes to the bridge, so
// that no other program can take the port in between.
struct Listener {
  platform::UniqueFd fd;
  std::uint16_t port = 0;
};
std::optional<Listener> loopback_listener() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // In/out length for getsockname, which overwrites `addr` with the bound address.
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(fd.get(), 128) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // The port comes back in network byte order; ntohs turns it into a host number.
    return Listener{std::move(fd), ntohs(addr.sin_port)};
  }
  return std::nullopt;
}

// Nothing awaits this detached task, so an error text it returns is only logged. The command is
// copied first because `inputs` is moved into the bridge.
async::Task<void> launch_bridge(async::Runtime& runtime, lsp::BridgeInputs inputs) {
  const std::string command = inputs.server_command;
  auto error = co_await lsp::run_lsp_bridge(runtime, std::move(inputs));
  if (error) {
    log::warn(lsp::kLspManagerTarget, "LSP bridge for " + command + " exited: " + *error);
  }
}

}  // namespace

async::Task<std::expected<LspStarted, IdeError>> start_lsp_session(async::Runtime& runtime,
                                                                   lsp::LspManager& manager,
                                                                   const host::BridgeAccess* access,
                                                                   std::string project_dir,
                                                                   std::string language) {
  const std::string key = session_key(project_dir, language);
  {
    // The lock is released at the end of this block, before the slow spawn. Two concurrent starts
    // for one key can both pass here, and the later insert below then replaces the earlier
    // session.
    auto sessions = co_await manager.sessions().lock();
    if (auto it = sessions->find(key); it != sessions->end()) {
      log::info(lsp::kLspManagerTarget, "LSP session " + project_dir + "/" + language +
                                            " already running on port " +
                                            std::to_string(it->second->port));
      co_return LspStarted{it->second->port, it->second->token};
    }
  }
  std::optional<lsp::LspServerSpec> server;
  // The first entry with this language that is marked available wins, so catalogue order decides
  // between servers.
  for (auto& s : lsp::lsp_server_catalogue()) {
    if (s.language_id == language && s.available) {
      server = std::move(s);
      break;
    }
  }
  if (!server) co_return std::unexpected(IdeError(IdeErrorCode::kNoLspServer, language));
  auto listener = loopback_listener();
  if (!listener) co_return std::unexpected(IdeError(IdeErrorCode::kLspPort));
  const std::optional<std::uint16_t> port = listener->port;
  log::info(lsp::kLspManagerTarget, "Starting LSP server '" + server->server_command + "' for " +
                                        project_dir + "/" + language + " on port " +
                                        std::to_string(*port));
  platform::ProcessCommand command = platform::helper_command(server->server_command);
  command.args = server->server_args;
  command.cwd = project_dir;
  command.pipe_stdin = command.pipe_stdout = command.pipe_stderr = true;
  // kill_on_drop is what makes destroying the ChildProcess, and so the RunningSession, end the
  // server.
  command.kill_on_drop = true;
  auto child = platform::spawn_process(runtime, command);
  // The spawn error names the server command and carries the OS text for its error number.
  if (!child) {
    co_return std::unexpected(
        IdeError(IdeErrorCode::kLspSpawn,
                 "'" + server->server_command + "': " + system_error_text(child.error().value())));
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  // On this early return the child is dropped with kill_on_drop set. A missing stdin is reported
  // ahead of a missing stdout.
  if (!in || !out) {
    co_return std::unexpected(IdeError(!in ? IdeErrorCode::kLspStdin : IdeErrorCode::kLspStdout));
  }
  auto session = std::make_unique<RunningSession>(std::move(*child));
  session->port = *port;
  // A fresh random token per session; the bridge accepts it together with any program token added
  // below.
  session->token = new_uuid_v4();

  lsp::BridgeInputs inputs;
  inputs.language_id = language;
  inputs.project_dir = project_dir;
  inputs.display_name = manager.client_name();
  inputs.server_command = server->server_command;
  inputs.port = *port;
  inputs.listener = std::move(listener->fd);
  inputs.tokens.push_back(session->token);
  // Without bridge access, only the session's own token is accepted and no page port is set.
  if (access != nullptr) {
    inputs.tokens.push_back(access->token);
    inputs.page_port = access->port;
  }
  inputs.server_stdin = std::move(in);
  inputs.server_stdout = std::move(out);
  // stderr is taken from the session's process because the child was moved into the session above.
  inputs.server_stderr = session->process.take_stderr();
  // Start does not wait for the bridge to accept connections. The listener already listens, so an
  // early client waits in its backlog.
  async::spawn_detached(runtime, launch_bridge(runtime, std::move(inputs)));

  // Port and token are copied out before the session is moved into the map.
  LspStarted started{session->port, session->token};
  // Holds any session that was in the slot, so that it is destroyed after the lock is released
  // rather than under it.
  std::unique_ptr<lsp::LspSession> replaced;
  {
    auto sessions = co_await manager.sessions().lock();
    auto& slot = (*sessions)[key];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  co_return started;
}

async::Task<std::expected<void, IdeError>> stop_lsp_session(lsp::LspManager& manager,
                                                            std::string project_dir,
                                                            std::string language) {
  std::unique_ptr<lsp::LspSession> removed;
  {
    auto sessions = co_await manager.sessions().lock();
    // extract removes the entry and hands back its node in one step, so the session leaves the map
    // under the lock.
    auto node = sessions->extract(session_key(project_dir, language));
    if (node) removed = std::move(node.mapped());
  }
  // An unknown key is an error that names the folder and the language.
  if (!removed) {
    co_return std::unexpected(IdeError(IdeErrorCode::kNoLspSession, project_dir + "/" + language));
  }
  log::info(lsp::kLspManagerTarget, "Stopped LSP session " + project_dir + "/" + language +
                                        " (process will be killed on drop)");
  co_return std::expected<void, IdeError>{};
}

async::Task<std::expected<std::vector<lsp::LspLanguageInfo>, IdeError>> ide_lsp_list_languages() {
  co_return lsp::list_languages();
}

// `access.get()` is null when the application holds no BridgeAccess. Only the port reaches the
// caller; the session token is not returned here.
async::Task<std::expected<std::uint16_t, IdeError>> ide_lsp_start(App app, State state,
                                                                  std::string project_dir,
                                                                  std::string language) {
  auto access = app.get().states().get<host::BridgeAccess>();
  auto started = co_await start_lsp_session(app.get().runtime(), *state->lsp, access.get(),
                                            std::move(project_dir), std::move(language));
  if (!started) co_return std::unexpected(started.error());
  co_return started->port;
}

async::Task<std::expected<void, IdeError>> ide_lsp_stop(State state, std::string project_dir,
                                                        std::string language) {
  co_return co_await stop_lsp_session(*state->lsp, std::move(project_dir), std::move(language));
}

}  // namespace vv::ide
