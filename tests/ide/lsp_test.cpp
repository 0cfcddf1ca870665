/*
 * Tests of the language-server layer: the catalogue, the fixed texts the bridge sends, start and
 * stop refusals, and a full session in which clangd answers through the WebSocket bridge. Client
 * connects to a session's port, upgrades with an optional Origin header, and keeps every message
 * it reads so later matches can find earlier ones. The Lsp fixture owns an LspManager, starts
 * sessions through start_lsp_session with an optional BridgeAccess, and stops all sessions when it
 * is destroyed.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "ide/ide_fixture.hpp"
#include "ide/lsp_commands.hpp"
#include "lsp/bridge.hpp"
#include "lsp/catalogue.hpp"
#include "shell/support/child_process.hpp"
#include "shell/support/other_user.hpp"
#include "util/json/record.hpp"

namespace vv::ide {
namespace {

using testing::IdeFixture;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using tcp = asio::ip::tcp;

TEST(LspCatalogue, FourServersInOrderWithClangdInstalled) {
  auto languages = lsp::list_languages();
  ASSERT_EQ(languages.size(), 4u);
  // Rust's "available" field follows whether rust-analyzer is installed on this machine, while cpp
  // is required to be available.
  EXPECT_EQ(json::parse(vv::json::to_text(languages[0])),
            json::parse(R"({"language_id":"rust","name":"Rust","extensions":[".rs"],
                            "server_command":"rust-analyzer","available":)" +
                        std::string(lsp::is_command_available("rust-analyzer") ? "true" : "false") +
                        "}"));
  // json::parse ignores key order, so this line checks separately that the text starts with
  // language_id and then name.
  EXPECT_TRUE(
      vv::json::to_text(languages[0]).starts_with(R"({"language_id":"rust","name":"Rust",)"));
  EXPECT_EQ(languages[3].language_id, "cpp");
  EXPECT_TRUE(languages[3].available);
  EXPECT_FALSE(lsp::is_command_available("surely-not-a-language-server"));
}

TEST(LspBridgeTexts, CannedAnswerAndLogNotification) {
  // The quotes in the given name are dropped from serverInfo's name, and the answer always carries
  // id 0.
  EXPECT_EQ(
      lsp::canned_initialize_response("Velmora \"Vido\""),
      R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"codeActionProvider":true,"completionProvider":{"triggerCharacters":[".",":","/","#","\"","'","("]},"definitionProvider":true,"diagnosticProvider":{"interFileDependencies":false,"workspaceDiagnostics":false},"documentFormattingProvider":true,"documentHighlightProvider":true,"documentSymbolProvider":true,"foldingRangeProvider":true,"hoverProvider":true,"inlayHintProvider":true,"referencesProvider":true,"renameProvider":{"prepareProvider":true},"selectionRangeProvider":true,"signatureHelpProvider":{"triggerCharacters":["(",","]},"textDocumentSync":2,"workspaceSymbolProvider":true},"serverInfo":{"name":"Velmora Vido LSP Bridge","version":"0.1.0"}}})");
  // Quotes, a backslash and a tab must be escaped so the message round-trips through parse.
  const std::string note = lsp::log_notification("say \"x\" \\ tab\there");
  EXPECT_EQ(
      note,
      R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"type":4,"message":"say \"x\" \\ tab\there"}})");
  EXPECT_EQ(json::parse(note)["params"]["message"], "say \"x\" \\ tab\there");
}

// A WebSocket client of the bridge, blocking, with a receive time limit.
class Client {
 public:
  // Connects and upgrades; false (with the HTTP status in `status`) when refused.
  bool open(std::uint16_t port, const std::string& target,
            const std::optional<std::string>& origin = std::nullopt) {
    // The session's port listens from the start: the connection waits in its backlog.
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The 20 s receive limit makes a blocking read fail instead of hanging, and next then returns
    // null.
    timeval limit{20, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (origin) {
      ws_.set_option(websocket::stream_base::decorator(
          [o = *origin](websocket::request_type& req) { req.set(beast::http::field::origin, o); }));
    }
    websocket::response_type res;
    boost::system::error_code ec;
    // The error_code overload reports a refusal through status rather than by throwing; the status
    // is read even when the handshake fails.
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    status = res.result_int();
    return !ec;
  }
  void send(const json& message) { ws_.write(asio::buffer(message.dump())); }
  // The first message, received so far or next, for which `match` holds; null on time-out.
  json next(const std::function<bool(const json&)>& match) {
    // Earlier messages are checked first, and every message read is kept, even one that does not
    // match, so a later call can still return it.
    for (const auto& m : received_) {
      if (match(m)) return m;
    }
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return nullptr;
      received_.push_back(json::parse(beast::buffers_to_string(buffer.data()), nullptr, false));
      if (match(received_.back())) return received_.back();
    }
  }
  // The HTTP status of the last handshake, 0 before any.
  unsigned status = 0;

 private:
  asio::io_context io_;
  // Declared after io_ because the stream is built from it.
  websocket::stream<tcp::socket> ws_{io_};
  std::vector<json> received_;
};

class Lsp : public IdeFixture {
 protected:
  // The destructor body runs before the members are destroyed, so every session is stopped while
  // manager_ and runtime_ still exist.
  ~Lsp() override { (void)async::block_on(runtime_, manager_.stop_all()); }
  std::expected<LspStarted, IdeError> start(const std::string& language,
                                            const host::BridgeAccess* access = nullptr) {
    return run(start_lsp_session(runtime_, manager_, access, dir(), language));
  }
  // This name becomes "Velmora Vido LSP Bridge" in the canned answer checked below.
  lsp::LspManager manager_{"Velmora Vido"};
};

TEST_F(Lsp, UnknownOrMissingServersAndDoubleStopsAreRefused) {
  // Both are refused whatever is installed; lowercase "rust" is checked only where rust-analyzer
  // is missing.
  for (const char* language : {"Rust", "javascript"}) {
    auto r = start(language);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), std::string("No available LSP server for language: ") + language);
  }
  if (!lsp::is_command_available("rust-analyzer")) {
    EXPECT_EQ(start("rust").error().text(), "No available LSP server for language: rust");
  }
  auto stop = run(stop_lsp_session(manager_, dir(), "cpp"));
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().text(), "No active LSP session for " + dir() + "/cpp");
}

TEST_F(Lsp, ClangdAnswersThroughTheBridge) {
  // missing_name is undeclared, so clangd publishes a diagnostic for it.
  put("main.cpp", "int main() {\n  int answer = 42;\n  return answer + missing_name;\n}\n");
  const host::BridgeAccess program{"program-token", 4321};
  auto started = start("cpp", &program);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  // A start without access reuses the running session and its port.
  auto again = start("cpp");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->port, started->port);

  // Connections without the token or from a foreign page are refused; the bridge waits on.
  Client no_token;
  EXPECT_FALSE(no_token.open(started->port, "/"));
  EXPECT_EQ(no_token.status, 403u);
  Client foreign;
  EXPECT_FALSE(foreign.open(started->port, "/?token=program-token", "http://evil.example"));
  EXPECT_EQ(foreign.status, 403u);

  // Another local user is refused before it is read, even with the token and half-closed.
  const std::string upgrade =
      "GET /?token=program-token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(started->port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // Skipped when the helper cannot run as another user. Exit 0 with "received 0" means not a byte
  // came back.
  if (auto argv = shell_test::half_closed_request_as_nobody(started->port, upgrade)) {
    shell_test::Child foreign_user(*argv, {}, profile_.root);
    ASSERT_EQ(foreign_user.wait_for(std::chrono::seconds(20)), 0) << foreign_user.err();
    EXPECT_EQ(foreign_user.out(), "received 0\n");
  }

  Client client;
  ASSERT_TRUE(client.open(started->port, "/?token=program-token", "http://127.0.0.1:4321"));
  const std::string uri = "file://" + (project_ / "main.cpp").string();
  client.send({{"jsonrpc", "2.0"},
               {"id", 7},
               {"method", "initialize"},
               {"params",
                {{"processId", nullptr},
                 {"rootUri", "file://" + dir()},
                 {"capabilities", json::object()}}}});
  // The bridge answers initialize itself with id 0, not with the client's id 7.
  auto canned = client.next([](const json& m) { return m.contains("result"); });
  ASSERT_TRUE(canned.is_object());
  EXPECT_EQ(canned["id"], 0);
  EXPECT_EQ(canned["result"]["serverInfo"]["name"], "Velmora Vido LSP Bridge");
  client.send({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}});
  client.send(
      {{"jsonrpc", "2.0"},
       {"method", "textDocument/didOpen"},
       {"params",
        {{"textDocument",
          {{"uri", uri}, {"languageId", "cpp"}, {"version", 1}, {"text", read("main.cpp")}}}}}});
  client.send(
      {{"jsonrpc", "2.0"},
       {"id", 8},
       {"method", "textDocument/hover"},
       {"params",
        {{"textDocument", {{"uri", uri}}}, {"position", {{"line", 1}, {"character", 7}}}}}});
  // clangd's own answer to the initialize (id 7) is never relayed; its hover answer is.
  auto hover = client.next([](const json& m) { return m.contains("id") && m["id"] != 0; });
  ASSERT_TRUE(hover.is_object()) << "no answer from clangd";
  EXPECT_EQ(hover["id"], 8);
  EXPECT_NE(hover["result"]["contents"]["value"].get<std::string>().find("answer"),
            std::string::npos)
      << hover.dump();
  // A first publish may carry no diagnostics, so this waits for a non-empty one.
  auto diagnostics = client.next([](const json& m) {
    return m.value("method", "") == "textDocument/publishDiagnostics" &&
           !m["params"]["diagnostics"].empty();
  });
  ASSERT_TRUE(diagnostics.is_object());
  EXPECT_NE(diagnostics.dump().find("missing_name"), std::string::npos);

  // This stop must succeed, which leaves nothing for the destructor's stop_all.
  ASSERT_TRUE(run(stop_lsp_session(manager_, dir(), "cpp")).has_value());
}

}  // namespace
}  // namespace vv::ide
