// The program's own small MCP client: it tests one configured server by connecting with the
// transport the configuration names, performing the initialize handshake and listing the
// server's tools. Agent runs never use it (the agent runtime drives their servers).
//
// JSON-RPC 2.0, protocol "2024-11-05", over a child's standard streams ("stdio"), a
// server-sent-events endpoint with a separate message URL ("sse") or streamable HTTP ("http",
// "streamable-http", "streamable_http"). Request ids come from one process-wide counter that
// starts at 1. A reply counts only when it carries the request's id: notifications and
// replies to other ids that arrive first are passed over. Every reply has a time limit on
// the given clock (stdio 30 s; the SSE stream 10 s, its posts 30 s; HTTP 60 s); an HTTP reply
// is read up to 16 MiB, and an error text quotes at most 2000 characters of a reply.
//
// A client is used by one task at a time. `close` ends a stdio server together with every
// process it started (npx starts node under it); a client dropped without `close` still
// kills the server's process group.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/mutex.hpp"
#include "async/task.hpp"
#include "store/settings/nested.hpp"
#include "tools/tool_records.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::net {
class HttpClient;
}
namespace vv::platform {
class Clock;
}

namespace vv::tools {

// The transports a server configuration may name.
inline constexpr std::string_view kMcpTransports[] = {"stdio", "sse", "http", "streamable-http",
                                                      "streamable_http"};

inline constexpr std::string_view kMcpLogTarget = "ondrelle_tormalind_lib::tools::mcp";
inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";

struct McpServerTestResult {
  bool success = false;
  std::vector<McpToolInfo> tools;
  std::optional<std::string> error;
};
VV_JSON_RECORD(McpServerTestResult);

// What a client needs of the running program.
// The largest reply read from a server: an HTTP body, or one line of a stdio server.
inline constexpr std::uint64_t kMcpReplyBytes = 16 * 1024 * 1024;

struct McpContext {
  async::Runtime* runtime = nullptr;
  platform::Clock* clock = nullptr;
  std::shared_ptr<net::HttpClient> http;
  // The longest stdio line taken (tests lower it); a longer one fails the call at once.
  std::uint64_t stdio_line_bytes = kMcpReplyBytes;
};

// Takes the next request id.
uint64_t next_mcp_request_id();
// The id the next request will take (for tests that pin wire transcripts).
uint64_t peek_mcp_request_id();

// {"id", "jsonrpc": "2.0", "method", "params"} with the next id.
nlohmann::json build_jsonrpc_request(std::string method, nlohmann::json params);

class McpClient {
 public:
  McpClient(McpContext context, store::McpServerConfig config);
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  [[nodiscard]] async::Task<std::expected<void, std::string>> connect();
  [[nodiscard]] async::Task<std::expected<std::vector<McpToolInfo>, std::string>> list_tools();
  // Ends the transport: a stdio server's whole process tree is ended and confirmed gone.
  [[nodiscard]] async::Task<void> close();

  struct Transport;

 private:
  McpContext context_;
  store::McpServerConfig config_;
  async::AsyncMutex<> slot_lock_;
  std::unique_ptr<Transport> transport_;
};

// Connects, lists the tools and ends the connection; never fails (the failure text is in
// "error").
[[nodiscard]] async::Task<McpServerTestResult> probe_mcp_server(McpContext context,
                                                                store::McpServerConfig config);

}  // namespace vv::tools
