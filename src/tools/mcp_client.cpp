/*
 * Implements a small MCP client that opens one of three transports named by a server
 * configuration, runs the initialize handshake over it and asks for the tool list.
 * McpClient::connect picks an open_* routine, which builds a Transport and performs the handshake.
 * list_tools then sends a tools/list request through send_request to the stdio, SSE or streamable
 * HTTP exchanger for that Transport's kind. Each exchanger matches replies to request ids drawn
 * from one shared atomic counter, and turns transport, size, timeout and JSON failures into error
 * strings. slot_lock_ serializes connect, list_tools and close on one client.
 */
#include "tools/mcp_client.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>

#include "net/http_client.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/runtime_tools.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::tools {

// clang-format off
VV_JSON_SCHEMA(McpServerTestResult, "McpServerTestResult",
    json::field("success", &McpServerTestResult::success),
    json::field("tools", &McpServerTestResult::tools),
    json::field("error", &McpServerTestResult::error))
// clang-format on

namespace {

using Reply = std::expected<nlohmann::json, std::string>;

// Each limit bounds one whole exchange. The stdio limit covers both the write and the wait for a
// matching line. The SSE limits bound the opening GET and each POST, and the HTTP limit bounds
// each streamable POST, including its body read.
constexpr auto kStdioReplyLimit = std::chrono::seconds(30);
constexpr auto kSseConnectLimit = std::chrono::seconds(10);
constexpr auto kSsePostLimit = std::chrono::seconds(30);
constexpr auto kHttpLimit = std::chrono::seconds(60);
// This is how long closing waits for the stdio server's process tree to end. When it elapses, the
// wait is abandoned and the child handle is dropped anyway.
constexpr auto kTreeEndLimit = std::chrono::seconds(10);
// The largest HTTP reply read: a tool list is far smaller.
constexpr std::uint64_t kHttpReplyBytes = kMcpReplyBytes;
// How much of an unreadable reply an error text quotes.
constexpr std::size_t kRawQuoteChars = 2000;

// Shared by every client in the process. fetch_add hands out each value once, even across threads,
// so ids rise by one per request built.
std::atomic<uint64_t> g_next_id{1};

std::string trim(std::string_view s) {
  return std::string(utf8::trim_white_space(s));
}

// Only visible ASCII and tabs may travel on as a header value.
bool plain_header_value(std::string_view v) {
  // Any byte at or above 0x80 also fails, so a header carrying UTF-8 text such as "é" is ignored
  // rather than used.
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Splits on LF and drops one trailing CR per line, so CRLF bodies give the same lines. A body
// ending in "\n" yields no empty last line, while blank lines in the middle stay as empty views.
// The views point into the body, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view body) {
  std::vector<std::string_view> out;
  while (!body.empty()) {
    auto nl = body.find('\n');
    auto line = body.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

// The start of a reply as an error text quotes it: its first characters, "..." when cut.
std::string raw_quote(std::string_view raw) {
  // Invalid UTF-8 is repaired first so the cut falls on scalar boundaries. For example, a
  // 2500-character reply gives its first 2000 characters plus "...", while a reply of 2000
  // characters or fewer comes back whole.
  const std::string valid = utf8::to_valid(raw);
  const std::string_view head = utf8::take_scalars(valid, kRawQuoteChars);
  return head.size() < valid.size() ? std::string(head) + "..." : valid;
}

// A reply past the cap: a 2xx fails in the client, any other status comes back cut.
std::string over_cap_text() {
  return "error sending request: response body exceeds " + std::to_string(kHttpReplyBytes) +
         " bytes";
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  auto v = vv::json::from_text<nlohmann::json>(text);
  if (!v) return std::unexpected(v.error().to_string());
  return std::move(*v);
}

// Only an unsigned integer id counts. A string, negative or fractional id gives nullopt, so such a
// reply never equals the awaited id.
std::optional<uint64_t> id_of(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("id");
  if (it == reply.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Anything without result or error, such as a notification, is not a reply frame.
bool is_reply_frame(const nlohmann::json& v) {
  return v.is_object() && (v.contains("result") || v.contains("error"));
}

// A reply frame that answers another request.
bool answers_other(const nlohmann::json& v, uint64_t id) {
  // A non-reply frame, or a reply with no id, is not foreign. A reply whose id is a string does
  // count as foreign, because id_of yields nullopt for it.
  if (!is_reply_frame(v) || !v.contains("id")) return false;
  return id_of(v) != id;
}

// The id is dumped as JSON, so a string id shows in quotes, e.g. (id "7", expected 7).
std::string other_id_text(const nlohmann::json& v, uint64_t id) {
  return "MCP reply to another request (id " + v["id"].dump() + ", expected " + std::to_string(id) +
         ")";
}

// Configured headers are appended after the fixed ones, so a configured Content-Type or Accept is
// sent as a second header rather than replacing the first.
void add_headers(net::HttpRequest& request, const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) request.headers.emplace_back(name, value);
}

}  // namespace

// Returns the value before the increment: the first call yields 1 and leaves 2 for peek.
uint64_t next_mcp_request_id() {
  return g_next_id.fetch_add(1);
}

uint64_t peek_mcp_request_id() {
  return g_next_id.load();
}

// Each call consumes an id, even when the request is never sent.
nlohmann::json build_jsonrpc_request(std::string method, nlohmann::json params) {
  nlohmann::json request = nlohmann::json::object();
  request["id"] = next_mcp_request_id();
  request["jsonrpc"] = "2.0";
  request["method"] = std::move(method);
  request["params"] = std::move(params);
  return request;
}

// Only the fields for its kind are filled. Stdio uses child, input, output and max_line; SSE uses
// url and endpoint; HTTP uses url and session_id.
struct McpClient::Transport {
  enum class Kind { kStdio, kSse, kHttp } kind = Kind::kStdio;
  // stdio
  std::optional<platform::ChildProcess> child;
  std::unique_ptr<platform::PipeWriter> input;
  std::unique_ptr<platform::LineReader> output;
  // Copied from the context when a stdio transport opens. Here it is only quoted in the too-long
  // error text.
  std::uint64_t max_line = kMcpReplyBytes;
  // sse and http
  std::string url;  // sse: the base URL; http: the configured URL
  // The POST target that the SSE stream announced, or url plus "/message" when it announced none.
  std::optional<std::string> endpoint;
  // Set from the latest usable Mcp-Session-Id response header and echoed on every later streamable
  // request.
  std::optional<std::string> session_id;
};

namespace {

using Transport = McpClient::Transport;

nlohmann::json initialize_request() {
  nlohmann::json params = {{"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", "tormalind-desktop"}, {"version", "1.0.0"}}},
                           {"protocolVersion", kMcpProtocolVersion}};
  return build_jsonrpc_request("initialize", std::move(params));
}

// Carries no id. On stdio no reply is awaited for it, and on HTTP streamable_request leaves its id
// unset and accepts any reply.
nlohmann::json initialized_notification() {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"method", "notifications/initialized"},
                        {"params", nlohmann::json::object()}};
}

async::Task<std::expected<void, std::string>> write_line(Transport& t,
                                                         const nlohmann::json& message) {
  // The message is dumped compactly, with invalid UTF-8 in strings replaced instead of throwing. A
  // newline follows, since a stdio server reads one message per line.
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  auto written = co_await t.input->write_all(line);
  // The write result is set only on failure, and its message becomes the error text.
  if (written) co_return std::unexpected(written.message());
  co_return std::expected<void, std::string>{};
}

// Reads lines until one carries the request's id; the first line that is not JSON (or the
// end of the stream) fails.
async::Task<Reply> read_stdio_reply(Transport& t, uint64_t id) {
  for (;;) {
    auto line = co_await t.output->next();
    if (line.kind == platform::LineReader::Line::kError) {
      co_return std::unexpected(line.error.message());
    }
    if (line.kind == platform::LineReader::Line::kTooLong) {
      co_return std::unexpected("MCP stdio reply line exceeds " + std::to_string(t.max_line) +
                                " bytes");
    }
    // End of stream becomes an empty string. That fails the parse below, so the loop ends with an
    // invalid-JSON error and an empty raw quote.
    const std::string raw = line.kind == platform::LineReader::Line::kEnd ? "" : trim(line.text);
    auto parsed = parse_json(raw);
    if (!parsed) {
      co_return std::unexpected("Invalid JSON-RPC response: " + parsed.error() +
                                " (raw: " + raw_quote(raw) + ")");
    }
    // A line with another id or no id is logged and skipped. Only the time limit around the
    // exchange ends an endless run of such lines.
    if (id_of(*parsed) == id) co_return std::move(*parsed);
    log::debug(kMcpLogTarget,
               "MCP stdio frame passed over while waiting for id " + std::to_string(id));
  }
}

async::Task<Reply> stdio_exchange(Transport& t, nlohmann::json message) {
  // The id is read before the message moves into write_line, so this path expects a request
  // carrying an unsigned id.
  const uint64_t id = message["id"].get<uint64_t>();
  auto written = co_await write_line(t, message);
  if (!written) co_return std::unexpected(written.error());
  auto reply = co_await read_stdio_reply(t, id);
  co_return reply;
}

async::Task<Reply> stdio_request(const McpContext& c, Transport& t, nlohmann::json message) {
  auto exchange = stdio_exchange(t, std::move(message));
  // The limit wraps the write and the read together, so a server that never reads its stdin also
  // times out after 30 seconds.
  auto limited = platform::with_time_limit(*c.clock, kStdioReplyLimit, std::move(exchange));
  auto reply = co_await std::move(limited);
  // An empty result means the limit elapsed. A transport or JSON error from inside the exchange is
  // passed through unchanged below.
  if (!reply) {
    co_return std::unexpected("MCP server timed out: no reply within " +
                              std::to_string(kStdioReplyLimit.count()) + " seconds");
  }
  co_return std::move(*reply);
}

async::Task<Reply> sse_request(const McpContext& c, const store::McpServerConfig& config,
                               Transport& t, nlohmann::json message) {
  const uint64_t id = message["id"].get<uint64_t>();
  net::HttpRequest request;
  request.method = "POST";
  request.url = t.endpoint.value_or(t.url + "/message");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.total_timeout = kSsePostLimit;
  request.max_body = kHttpReplyBytes;
  add_headers(request, config.headers);
  auto sending = c.http->send(std::move(request));
  auto response = co_await std::move(sending);
  // Unlike stdio, one POST gets exactly one reply. A reply to another id fails the call instead of
  // being skipped, and a reply without an id is accepted.
  if (!response) co_return std::unexpected("SSE request failed: " + response.error().text());
  if (response->body_cut) co_return std::unexpected("SSE request failed: " + over_cap_text());
  auto parsed = parse_json(response->body);
  if (!parsed) co_return std::unexpected("Invalid JSON-RPC response: " + parsed.error());
  if (answers_other(*parsed, id)) co_return std::unexpected(other_id_text(*parsed, id));
  co_return std::move(*parsed);
}

// The reply inside an event-stream body: the first result or error frame of this id, else
// the last other frame.
Reply reply_from_event_stream(std::string_view body, std::optional<uint64_t> id) {
  std::optional<nlohmann::json> candidate;
  for (auto line : lines_of(body)) {
    if (!line.starts_with("data:")) continue;
    // Drops the five characters of "data:" and any spaces or tabs after them. Data lines are not
    // joined, so each one must hold a whole JSON frame.
    auto data = line.substr(5);
    while (!data.empty() && (data.front() == ' ' || data.front() == '\t')) data.remove_prefix(1);
    if (data.empty()) continue;
    auto parsed = parse_json(data);
    // Data lines that do not parse are ignored rather than failing the reply.
    if (!parsed) continue;
    if (is_reply_frame(*parsed)) {
      // Foreign replies are skipped only when an id is known. For a notification, the first reply
      // frame is taken.
      if (id && answers_other(*parsed, *id)) continue;
      return std::move(*parsed);
    }
    // Non-reply frames are remembered, so a stream holding only a notification returns that
    // notification.
    candidate = std::move(*parsed);
  }
  if (candidate) return std::move(*candidate);
  // A body that is not blank but has no usable frame fails, e.g. "event: ping\n". A blank body
  // yields a synthetic empty result.
  if (!trim(body).empty()) return std::unexpected("HTTP MCP: no JSON-RPC frame in SSE body");
  return nlohmann::json{{"jsonrpc", "2.0"}, {"result", nlohmann::json::object()}};
}

async::Task<Reply> streamable_request(const McpContext& c, const store::McpServerConfig& config,
                                      Transport& t, nlohmann::json message) {
  std::optional<uint64_t> id;
  if (message.contains("id")) id = message["id"].get<uint64_t>();
  net::HttpRequest request;
  request.method = "POST";
  request.url = t.url;
  request.headers.emplace_back("Accept", "application/json, text/event-stream");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.total_timeout = kHttpLimit;
  request.max_body = kHttpReplyBytes;
  add_headers(request, config.headers);
  // Echoing the session id from an earlier reply is how the initialized notification joins the
  // session that initialize opened.
  if (t.session_id) request.headers.emplace_back("Mcp-Session-Id", *t.session_id);
  auto sending = c.http->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    // The client reads the whole body within the one request: a failure after the status
    // line arrived is a read failure.
    const bool read_failure = response.error().kind == net::HttpError::Kind::kTransfer ||
                              response.error().kind == net::HttpError::Kind::kTooLarge;
    co_return std::unexpected(
        (read_failure ? "HTTP MCP read failed: " : "HTTP MCP request failed: ") +
        response.error().text());
  }
  if (response->body_cut) co_return std::unexpected("HTTP MCP read failed: " + over_cap_text());
  // A missing or unusable header keeps the previous session id.
  if (auto session = response->header("Mcp-Session-Id"); session && plain_header_value(*session)) {
    t.session_id = *session;
  }
  std::string content_type;
  if (auto ct = response->header("Content-Type"); ct && plain_header_value(*ct)) content_type = *ct;
  // The body is repaired to valid UTF-8 before any inspection, so detection, parsing and the quote
  // all see the same text.
  const std::string body = utf8::to_valid(response->body);
  const std::string_view left_trimmed = [&] {
    std::string_view v = body;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    return v;
  }();
  // Detection does not rely on Content-Type alone. A reply labelled application/json whose body
  // starts with "data: {...}" is still read as an event stream.
  const bool event_stream = content_type.find("text/event-stream") != std::string::npos ||
                            left_trimmed.starts_with("event:") ||
                            body.find("\ndata:") != std::string::npos || body.starts_with("data:");
  if (event_stream) co_return reply_from_event_stream(body, id);
  // A blank body that is not an event stream becomes an empty result, e.g. when a notification is
  // answered with no content.
  if (trim(body).empty())
    co_return nlohmann::json{{"jsonrpc", "2.0"}, {"result", nlohmann::json::object()}};
  auto parsed = parse_json(body);
  if (!parsed) {
    co_return std::unexpected("Invalid JSON-RPC response: " + parsed.error() +
                              " (raw: " + raw_quote(body) + ")");
  }
  if (id && answers_other(*parsed, *id)) co_return std::unexpected(other_id_text(*parsed, *id));
  co_return std::move(*parsed);
}

async::Task<Reply> send_request(const McpContext& c, const store::McpServerConfig& config,
                                Transport& t, nlohmann::json message) {
  // The HTTP case breaks out of the switch, so the streamable exchange also serves any kind value
  // not listed.
  switch (t.kind) {
    case Transport::Kind::kStdio: {
      auto asking = stdio_request(c, t, std::move(message));
      auto r = co_await std::move(asking);
      co_return r;
    }
    case Transport::Kind::kSse: {
      auto asking = sse_request(c, config, t, std::move(message));
      auto r = co_await std::move(asking);
      co_return r;
    }
    case Transport::Kind::kHttp:
      break;
  }
  auto asking = streamable_request(c, config, t, std::move(message));
  auto r = co_await std::move(asking);
  co_return r;
}

// A JSON-RPC error object fails the handshake. Any other reply, even one without a result, is
// accepted.
std::expected<void, std::string> check_initialize(const Reply& reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_object() && reply->contains("error")) {
    return std::unexpected(
        "MCP initialize error: " +
        (*reply)["error"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return {};
}

// Reads and discards until end of stream or a read error. The pipe belongs to this coroutine and
// goes away when it returns.
async::Task<void> drain(std::unique_ptr<platform::PipeReader> pipe) {
  std::array<char, 4096> buffer{};
  for (;;) {
    auto n = co_await pipe->read_some(buffer);
    if (!n || *n == 0) co_return;
  }
}

// A transport without a child, such as SSE or HTTP, returns at once, so close can call this for
// any kind. For stdio, the input pipe is closed before the tree is ended.
async::Task<void> end_child(const McpContext& c, Transport& t) {
  if (!t.child) co_return;
  t.input.reset();
  auto ending = platform::end_process_tree(*t.child);
  auto limited = platform::with_time_limit(*c.clock, kTreeEndLimit, std::move(ending));
  (void)co_await std::move(limited);
  t.child.reset();
}

async::Task<std::expected<std::unique_ptr<Transport>, std::string>> open_stdio(
    const McpContext& c, const store::McpServerConfig& config) {
  // helper_command builds the command, then the configured args and env entries are applied. Each
  // env entry overrides one of the same name already in the command.
  platform::ProcessCommand command = platform::helper_command(config.command);
  command.args = config.args;
  for (const auto& [name, value] : config.env) command.env[name] = value;
  command.pipe_stdin = command.pipe_stdout = command.pipe_stderr = true;
  command.kill_on_drop = true;
  auto child = platform::spawn_process(*c.runtime, command);
  if (!child) {
    co_return std::unexpected("Failed to spawn MCP server '" + config.command +
                              "': " + child.error().message());
  }
  auto t = std::make_unique<Transport>();
  t->kind = Transport::Kind::kStdio;
  t->input = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // The child is stored before the pipe checks, so every failure path below can end it through
  // end_child.
  t->child.emplace(std::move(*child));
  if (!t->input) {
    co_await end_child(c, *t);
    co_return std::unexpected("Failed to get stdin for MCP server");
  }
  if (!out) {
    co_await end_child(c, *t);
    co_return std::unexpected("Failed to get stdout for MCP server");
  }
  // Standard error is not shown anywhere; it is read away so that the server never blocks
  // on a full pipe.
  if (err) async::spawn_detached(*c.runtime, drain(std::move(err)));
  t->max_line = c.stdio_line_bytes;
  t->output =
      std::make_unique<platform::LineReader>(std::move(out), std::size_t(c.stdio_line_bytes));

  // The initialized notification is sent only after a successful initialize. A failed write of it
  // fails the connection just like a failed handshake, and in both cases the child is ended before
  // returning.
  auto init = initialize_request();
  auto asking = stdio_request(c, *t, std::move(init));
  auto reply = co_await std::move(asking);
  auto checked = check_initialize(reply);
  if (checked) {
    auto note = initialized_notification();
    auto written = co_await write_line(*t, note);
    if (!written) checked = std::unexpected(written.error());
  }
  if (!checked) {
    co_await end_child(c, *t);
    co_return std::unexpected(checked.error());
  }
  co_return std::move(t);
}

async::Task<std::expected<std::unique_ptr<Transport>, std::string>> open_sse(
    const McpContext& c, const store::McpServerConfig& config) {
  auto t = std::make_unique<Transport>();
  t->kind = Transport::Kind::kSse;
  t->url = config.url;
  while (!t->url.empty() && t->url.back() == '/') t->url.pop_back();

  net::HttpRequest request;
  request.url = t->url + "/sse";
  request.headers.emplace_back("Accept", "text/event-stream");
  request.total_timeout = kSseConnectLimit;
  request.max_body = kHttpReplyBytes;
  add_headers(request, config.headers);
  // on_head marks that a status line and headers arrived. An error after that point is reported
  // without the "SSE connect failed" prefix.
  auto head_seen = std::make_shared<std::atomic<bool>>(false);
  request.on_head = [head_seen](int, const net::Headers&) { head_seen->store(true); };
  auto sending = c.http->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    if (head_seen->load()) co_return std::unexpected(response.error().text());
    co_return std::unexpected("SSE connect failed: " + response.error().text());
  }
  const std::string body = utf8::to_valid(response->body);
  // The first line starting "data: " names the endpoint; unlike reply parsing, the space after the
  // colon is required. A value starting with "/" is appended to the base URL, and any other value
  // is used as given.
  for (auto line : lines_of(body)) {
    if (!line.starts_with("data: ")) continue;
    std::string endpoint(line.substr(6));
    t->endpoint = endpoint.starts_with("/") ? t->url + endpoint : endpoint;
    break;
  }
  if (!t->endpoint) t->endpoint = t->url + "/message";

  auto init = initialize_request();
  auto asking = sse_request(c, config, *t, std::move(init));
  auto reply = co_await std::move(asking);
  // No initialized notification is sent on this transport; the checked initialize reply ends the
  // handshake.
  if (auto checked = check_initialize(reply); !checked) co_return std::unexpected(checked.error());
  co_return std::move(t);
}

async::Task<std::expected<std::unique_ptr<Transport>, std::string>> open_http(
    const McpContext& c, const store::McpServerConfig& config) {
  auto t = std::make_unique<Transport>();
  t->kind = Transport::Kind::kHttp;
  // The configured URL is used as is, with no trimming and no suffix.
  t->url = config.url;
  auto init = initialize_request();
  auto asking = streamable_request(c, config, *t, std::move(init));
  auto reply = co_await std::move(asking);
  if (auto checked = check_initialize(reply); !checked) co_return std::unexpected(checked.error());
  auto note = initialized_notification();
  auto noting = streamable_request(c, config, *t, std::move(note));
  (void)co_await std::move(noting);
  co_return std::move(t);
}

}  // namespace

McpClient::McpClient(McpContext context, store::McpServerConfig config)
    : context_(std::move(context)), config_(std::move(config)) {}

McpClient::~McpClient() = default;

async::Task<std::expected<void, std::string>> McpClient::connect() {
  // The lock is held for the whole open. Of two overlapping connect calls, the second finds
  // transport_ set and returns at once.
  auto guard = co_await slot_lock_.lock();
  if (transport_) co_return std::expected<void, std::string>{};
  const std::string& kind = config_.transport;
  std::expected<std::unique_ptr<Transport>, std::string> opened;
  // Names must match exactly, case included. Any other name fails before a process is started or a
  // request is sent.
  if (kind == "stdio") {
    opened = co_await open_stdio(context_, config_);
  } else if (kind == "sse") {
    opened = co_await open_sse(context_, config_);
  } else if (kind == "http" || kind == "streamable-http" || kind == "streamable_http") {
    opened = co_await open_http(context_, config_);
  } else {
    co_return std::unexpected("Unknown MCP transport: " + kind);
  }
  // On failure transport_ stays empty, so connect may be tried again.
  if (!opened) co_return std::unexpected(opened.error());
  transport_ = std::move(*opened);
  log::info(kMcpLogTarget, "MCP server '" + config_.name + "' connected");
  co_return std::expected<void, std::string>{};
}

async::Task<std::expected<std::vector<McpToolInfo>, std::string>> McpClient::list_tools() {
  // The request, and so its id, is built before waiting on the lock. Ids therefore follow call
  // order, not send order.
  auto request = build_jsonrpc_request("tools/list", nlohmann::json::object());
  auto guard = co_await slot_lock_.lock();
  if (!transport_) co_return std::unexpected(std::string("MCP transport not connected"));
  auto asking = send_request(context_, config_, *transport_, std::move(request));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  const nlohmann::json* tools = nullptr;
  // The reply must be an object whose object result holds an array named tools. A JSON-RPC error
  // reply therefore surfaces as "missing tools array".
  if (reply->is_object()) {
    auto result = reply->find("result");
    if (result != reply->end() && result->is_object()) {
      auto found = result->find("tools");
      if (found != result->end()) tools = &*found;
    }
  }
  if (!tools || !tools->is_array()) {
    co_return std::unexpected(std::string("tools/list: missing tools array"));
  }
  std::vector<McpToolInfo> out;
  for (const auto& entry : *tools) {
    // Entries that do not convert to McpToolInfo are dropped silently, so one bad entry does not
    // fail the list.
    auto info = vv::json::from_value<McpToolInfo>(entry);
    if (info) out.push_back(std::move(*info));
  }
  co_return out;
}

async::Task<void> McpClient::close() {
  auto guard = co_await slot_lock_.lock();
  // For network transports, ending the child does nothing. The transport is dropped either way, so
  // a later list_tools reports not connected.
  if (transport_) co_await end_child(context_, *transport_);
  transport_.reset();
}

async::Task<McpServerTestResult> probe_mcp_server(McpContext context,
                                                  store::McpServerConfig config) {
  // A failed connect needs no close, because each open routine ends its own child. close runs
  // before the tool result is checked, so a failed list still ends the server.
  McpClient client(std::move(context), std::move(config));
  McpServerTestResult result;
  auto connected = co_await client.connect();
  if (!connected) {
    result.error = connected.error();
    co_return result;
  }
  auto tools = co_await client.list_tools();
  co_await client.close();
  if (!tools) {
    result.error = tools.error();
    co_return result;
  }
  result.success = true;
  result.tools = std::move(*tools);
  co_return result;
}

}  // namespace vv::tools
