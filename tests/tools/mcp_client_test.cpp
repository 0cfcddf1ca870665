/*
 * Tests for the MCP client's server probe over stdio, streamable HTTP and SSE. The stdio tests run
 * a fake server in a named mode and compare the transcript file it writes with the exact request
 * lines the client sent. They also check error texts, line caps, the fake-clock reply timeout and
 * that child processes end. The HTTP fixture routes requests on a `FakeHttpServer` and reads back
 * its recorded requests to check headers, session ids and endpoint discovery. Each test reads the
 * probe's outcome from the returned `McpServerTestResult` and its serialized text.
 */
#include "tools/mcp_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/process_probe.hpp"
#include "support/spawn_future.hpp"
#include "tools/tools_fixture.hpp"
#include "util/json/record.hpp"

namespace vv::tools::testing {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::ResponseStream;

// Builds the initialize request line byte for byte, with keys in sorted order (id, jsonrpc,
// method, params), so it can be compared with the transcript as plain text.
std::string initialize_line(uint64_t id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tormalind-desktop","version":"1.0.0"},"protocolVersion":"2024-11-05"}})";
}
// The initialized notification has no id, so the tools/list request that follows takes the id just
// after initialize, for example 1 then 2.
const std::string kInitializedLine =
    R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})";
std::string tools_list_line(uint64_t id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","method":"tools/list","params":{}})";
}

// The fake's tool list after the undecodable entries are left out.
const std::string kFakeTools =
    R"([{"name":"echo","description":"Echoes its input","inputSchema":{"properties":{"text":{"type":"string"}},"type":"object"}},{"name":"bare","description":null,"inputSchema":null}])";

// Serializes the tools with the project's JSON record writer, so whole lists compare as text, with
// the null description and inputSchema written out.
std::string tools_text(const McpServerTestResult& r) {
  return vv::json::to_text(r.tools);
}

using McpClientStdio = ToolsTest;

TEST_F(McpClientStdio, SendsTheExactHandshakeAndListsTheDecodableTools) {
  // The test expects the next probe's initialize to carry this id, which keeps the check valid
  // whatever ids earlier probes in the same process used.
  const uint64_t first = peek_mcp_request_id();
  auto result = probe(fake_stdio("ok"));
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(tools_text(result), kFakeTools);
  const std::string expected =
      initialize_line(first) + "\n" + kInitializedLine + "\n" + tools_list_line(first + 1) + "\n";
  // The transcript holds exactly three lines in order: initialize with `first`, the initialized
  // notification, then tools/list with `first + 1`.
  EXPECT_EQ(read_file(transcript_), expected);
  if (first == 1) {
    // The process's first probe (every test runs in a process of its own under ctest).
    EXPECT_EQ(read_file(transcript_),
              initialize_line(1) + "\n" + kInitializedLine + "\n" + tools_list_line(2) + "\n");
  }
  // A second probe continues the one counter.
  fs::remove(transcript_);
  // The second probe goes on from `first + 2`, so the request-id counter is shared across probes
  // rather than reset per client.
  auto again = probe(fake_stdio("ok"));
  ASSERT_TRUE(again.success);
  EXPECT_EQ(read_file(transcript_), initialize_line(first + 2) + "\n" + kInitializedLine + "\n" +
                                        tools_list_line(first + 3) + "\n");
  // A whole successful result serializes as success, tools and error in that order, with error
  // null.
  EXPECT_EQ(vv::json::to_text(again),
            R"({"success":true,"tools":)" + kFakeTools + R"(,"error":null})");
}

TEST_F(McpClientStdio, AFirstLineThatIsNotJsonFailsWithTheInvalidResponseText) {
  // In mode "starting" the fake writes a non-JSON first line. The error keeps a fixed prefix and
  // ends by quoting the raw line.
  auto result = probe(fake_stdio("starting"));
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.tools.empty());
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->starts_with("Invalid JSON-RPC response: ")) << *result.error;
  EXPECT_TRUE(result.error->ends_with(" (raw: starting)")) << *result.error;
  // A failed result serializes its empty tool list as `[]` and its error as a string.
  EXPECT_EQ(vv::json::to_text(McpServerTestResult{false, {}, "x"}),
            R"({"success":false,"tools":[],"error":"x"})");
}

TEST_F(McpClientStdio, RepliesToOtherIdsAndNotificationsAreNotTheAnswer) {
  // In this mode the fake sends replies with other ids and notifications before the real answer.
  // The probe still succeeds, so the client skips them and keeps reading until its own id appears.
  auto result = probe(fake_stdio("other-id"));
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(tools_text(result), kFakeTools);
}

TEST_F(McpClientStdio, FailuresComeBackAsTheirTexts) {
  struct Case {
    std::string mode;
    std::string prefix;
    std::string suffix;
  };
  // An initialize error object is quoted as compact JSON after its prefix. "die" shows that a
  // killed server yields an empty raw line in the error.
  const Case cases[] = {
      {"init-error", R"(MCP initialize error: {"code":-32603,"message":"no"})", ""},
      {"garbage", "Invalid JSON-RPC response: ", ""},
      // Killed with SIGKILL mid-probe: the end of its output is an empty reply line.
      {"die", "Invalid JSON-RPC response: ", " (raw: )"},
  };
  for (const auto& c : cases) {
    auto result = probe(fake_stdio(c.mode));
    EXPECT_FALSE(result.success) << c.mode;
    ASSERT_TRUE(result.error) << c.mode;
    EXPECT_TRUE(result.error->starts_with(c.prefix)) << c.mode << ": " << *result.error;
    EXPECT_TRUE(result.error->ends_with(c.suffix)) << c.mode << ": " << *result.error;
    EXPECT_TRUE(result.tools.empty());
  }

  // Transport names are matched case-sensitively, so "STDIO" is rejected. An empty transport is
  // reported with an empty name after the colon.
  auto upper = fake_stdio("ok");
  upper.transport = "STDIO";
  EXPECT_EQ(probe(upper).error, "Unknown MCP transport: STDIO");
  auto empty = fake_stdio("ok");
  empty.transport = "";
  EXPECT_EQ(probe(empty).error, "Unknown MCP transport: ");
  auto missing = fake_stdio("ok");
  // A spawn failure quotes the configured command and the system error text.
  missing.command = "no-such-mcp-program-23";
  EXPECT_EQ(probe(missing).error,
            "Failed to spawn MCP server 'no-such-mcp-program-23': No such file or directory");
}

// A stdio line is read up to a cap, as an HTTP body is (lowered here): a longer one ends the
// call at once.
TEST_F(McpClientStdio, AReplyLinePastTheCapEndsTheCall) {
  // `stdio_line_bytes` sets the per-line cap. With 8192 the fake's long line fits; with 1000 it
  // ends the call, and the error names the cap in bytes.
  McpContext roomy = context();
  roomy.stdio_line_bytes = 8192;
  auto fits = run(probe_mcp_server(roomy, fake_stdio("long-line")));
  EXPECT_TRUE(fits.success) << fits.error.value_or("");

  McpContext tight = context();
  tight.stdio_line_bytes = 1000;
  auto cut = run(probe_mcp_server(tight, fake_stdio("long-line")));
  EXPECT_FALSE(cut.success);
  EXPECT_EQ(cut.error, "MCP stdio reply line exceeds 1000 bytes");
}

TEST_F(McpClientStdio, AListBeforeConnectFails) {
  // The client is built but never connected, so `list_tools` must fail on the missing transport
  // instead of starting a process.
  McpClient client(context(), fake_stdio("ok"));
  auto listed = run(client.list_tools());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "MCP transport not connected");
}

TEST_F(McpClientStdio, AServerThatNeverAnswersOrStopsReadingEndsAtTheReplyLimit) {
  // "silent" never answers and "deaf" stops reading its input. Both must end at the same 30-second
  // reply limit.
  for (const std::string mode : {"silent", "deaf"}) {
    const auto sleeping = clock_->sleepers();
    auto pending =
        test_support::spawn_future(runtime_, probe_mcp_server(context(), fake_stdio(mode)));
    // Waiting until one more sleeper is registered on the fake clock makes the 30-second advance
    // land after the probe has started its timed wait.
    ASSERT_TRUE(clock_->wait_for_sleepers(sleeping + 1)) << mode;
    clock_->advance(std::chrono::seconds(30));
    auto result = pending.get();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "MCP server timed out: no reply within 30 seconds") << mode;
  }
}

TEST_F(McpClientStdio, TheProbeEndsEveryProcessTheServerStarted) {
  // In "grandchild" mode the fake starts another process and writes that process's pid beside the
  // transcript. It must be gone after the probe, so the probe ends the whole process tree and not
  // just its direct child.
  auto result = probe(fake_stdio("grandchild"));
  ASSERT_TRUE(result.success) << result.error.value_or("");
  const pid_t sleeper = std::stoi(read_file(fs::path(transcript_.string() + ".pid")));
  EXPECT_TRUE(test_support::process_gone(sleeper));
}

TEST_F(McpClientStdio, AnEnvPathReplacesTheRuntimePathForTheChild) {
  // The launcher is found only through the PATH the configuration gives.
  const fs::path bin = profile_.root / "bin";
  // The launcher exists only in `bin`. The first probe finds it through the configured PATH, and
  // the second, whose PATH names an empty directory, cannot spawn it. So the command is looked up
  // through the config's env PATH.
  write_script(bin / "fake-mcp-launcher", "#!/bin/sh\nexec python3 \"$@\"\n");
  auto config = fake_stdio("ok");
  config.command = "fake-mcp-launcher";
  config.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH"));
  auto found = probe(config);
  EXPECT_TRUE(found.success) << found.error.value_or("");
  config.env["PATH"] = (profile_.root / "empty").string();
  EXPECT_EQ(probe(config).error,
            "Failed to spawn MCP server 'fake-mcp-launcher': No such file or directory");
}

// The pinned reference server, started as the front end would configure it.
TEST_F(McpClientStdio, TheReferenceServerListsItsToolsOverStdio) {
  // Needs the reference server installed under the node modules directory.
  ASSERT_TRUE(fs::exists(reference_mcp_server())) << "run scripts/install-deps.sh";
  store::McpServerConfig config;
  config.name = "everything";
  config.transport = "stdio";
  config.command = "mcp-server-everything";
  config.env["PATH"] =
      (node_modules_dir() / ".bin").string() + ":" + std::string(std::getenv("PATH"));
  config.enabled = false;  // a disabled server is probed like any other
  auto result = probe(config);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  ASSERT_FALSE(result.tools.empty());
  bool echo = false;
  // Every listed tool must have a name and an object input schema, and "echo" must be among them.
  for (const auto& tool : result.tools) {
    EXPECT_FALSE(tool.name.empty());
    EXPECT_TRUE(tool.input_schema && tool.input_schema->is_object()) << tool.name;
    echo = echo || tool.name == "echo";
  }
  EXPECT_TRUE(echo);
}

// The fixture builds HTTP configs that carry an `X-Team` header, so the tests can check that
// custom headers reach every request.
class McpClientHttp : public ToolsTest {
 protected:
  store::McpServerConfig http_config(std::string transport, std::string url) {
    store::McpServerConfig c;
    c.name = "remote";
    c.transport = std::move(transport);
    c.url = std::move(url);
    c.headers["X-Team"] = "blue";
    return c;
  }
  // Formats each frame as an SSE "message" event, with a blank line ending each one.
  static std::string event_stream(const std::vector<std::string>& frames) {
    std::string body;
    for (const auto& f : frames) body += "event: message\ndata: " + f + "\n\n";
    return body;
  }
  FakeHttpServer server_;
};

TEST_F(McpClientHttp, StreamableHttpKeepsTheSessionAndPicksTheReplyFrame) {
  // The initialize answer is SSE with a progress notification before the real reply, and sets
  // session id s-1. The tools/list answer puts a frame with the wrong id 999999 first, so the
  // client must pick its reply by id. The entry without a name is dropped.
  server_.route("POST", "/mcp", [](const FakeRequest& req) {
    auto message = json::parse(req.body);
    const std::string method = message["method"];
    FakeResponse r;
    if (method == "initialize") {
      r.headers = {{"Content-Type", "text/event-stream"}, {"mcp-session-id", "s-1"}};
      r.body = event_stream({R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})",
                             R"({"jsonrpc":"2.0","id":)" + message["id"].dump() +
                                 R"(,"result":{"capabilities":{}}})"});
    } else if (method == "notifications/initialized") {
      // A 202 with an empty body is the answer to the notification.
      r.status = 202;
    } else {
      r.headers = {{"Content-Type", "text/event-stream"}};
      r.body =
          event_stream({R"({"jsonrpc":"2.0","id":999999,"result":{"tools":[{"name":"wrong"}]}})",
                        R"({"jsonrpc":"2.0","id":)" + message["id"].dump() +
                            R"(,"result":{"tools":[{"name":"t1","inputSchema":{}},{"nope":1}]}})"});
    }
    return r;
  });
  // All three spellings select streamable HTTP. Each probe makes three POSTs, giving 9 requests in
  // all.
  for (const std::string transport : {"http", "streamable-http", "streamable_http"}) {
    auto result = probe(http_config(transport, server_.base_url() + "/mcp"));
    ASSERT_TRUE(result.success) << transport << ": " << result.error.value_or("");
    EXPECT_EQ(tools_text(result), R"([{"name":"t1","description":null,"inputSchema":{}}])");
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 9u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].header("X-Team"), "blue");
  }
  // The session id arrives under a lowercase header name and is sent back as Mcp-Session-Id on
  // every request after initialize, since header names match case-insensitively.
  EXPECT_EQ(requests[0].header("Mcp-Session-Id"), std::nullopt);
  EXPECT_EQ(requests[1].body, kInitializedLine);
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "s-1");
}

TEST_F(McpClientHttp, StreamableHttpBodiesTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string list_body;
    std::optional<std::string> error;  // none: success with no tools
  };
  // If only notifications arrive, the last frame is taken as the reply, and it has no tools. An
  // empty body gives the same error. A frame with a foreign id is rejected with that id named. A
  // reply with no id at all is accepted, giving success with an empty list.
  const Case cases[] = {
      // Only notifications: the last one is the reply, which holds no tools.
      {{{"Content-Type", "text/event-stream"}},
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"a\"}\n\ndata: "
       "{\"jsonrpc\":\"2.0\",\"method\":\"b\"}\n\n",
       "tools/list: missing tools array"},
      {{}, "", "tools/list: missing tools array"},
      {{{"Content-Type", "text/event-stream"}},
       "data: not json\n\n",
       "HTTP MCP: no JSON-RPC frame in SSE body"},
      {{},
       R"({"jsonrpc":"2.0","id":4242424242,"result":{"tools":[]}})",
       "MCP reply to another request (id 4242424242, expected "},
      {{}, "<html>", "Invalid JSON-RPC response: "},
      {{}, R"({"jsonrpc":"2.0","result":{"tools":[]}})", std::nullopt},
  };
  for (const auto& c : cases) {
    server_.route("POST", "/mcp", [&](const FakeRequest& req) {
      auto message = json::parse(req.body);
      FakeResponse r;
      if (message["method"] == "initialize") {
        // A session id with a character outside visible ASCII is not kept.
        r.headers = {{"Mcp-Session-Id", "s\xC3\xA9"}};
        r.body = R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":{}})";
      } else if (message["method"] == "tools/list") {
        r.headers = c.headers;
        r.body = c.list_body;
      } else {
        r.status = 202;
      }
      return r;
    });
    auto result = probe(http_config("http", server_.base_url() + "/mcp"));
    if (c.error) {
      ASSERT_TRUE(result.error) << c.list_body;
      EXPECT_TRUE(result.error->starts_with(*c.error)) << *result.error;
    } else {
      EXPECT_TRUE(result.success) << result.error.value_or("");
    }
  }
  // Because the session id held a non-ASCII character, no request in any case may carry it.
  for (const auto& req : server_.requests()) {
    EXPECT_EQ(req.header("Mcp-Session-Id"), std::nullopt);
  }
}

TEST_F(McpClientHttp, RepliesPastTheCapEndTheCallAndErrorsQuoteOnlyTheirStart) {
  // A little more than 16 MiB in pieces the server never holds together, as a success and as
  // an error answer.
  for (const int status : {200, 500}) {
    server_.route_stream("POST", "/huge", [status](const FakeRequest&, ResponseStream& out) {
      out.begin(status, {{"Content-Type", "application/json"}});
      const std::string piece(64 * 1024, 'x');
      // 16 × 16 = 256, so up to 257 pieces of 65,536 bytes are written, 16,842,752 bytes in all,
      // just past the 16,777,216-byte cap. The loop stops early once a write fails.
      for (int i = 0; i <= 16 * 16 && out.write(piece); ++i) {
      }
    });
    auto result = probe(http_config("http", server_.base_url() + "/huge"));
    ASSERT_TRUE(result.error) << status;
    // The same read failure appears for status 200 and 500.
    EXPECT_EQ(*result.error,
              "HTTP MCP read failed: error sending request: response body exceeds 16777216 bytes");
  }
  server_.route("POST", "/junk", [](const FakeRequest&) {
    // The body is 5001 bytes. The error quotes only its first 2000 characters ("<" plus 1999 'j')
    // and then "...".
    return FakeResponse::json(200, "<" + std::string(5000, 'j'));
  });
  auto junk = probe(http_config("http", server_.base_url() + "/junk"));
  ASSERT_TRUE(junk.error);
  EXPECT_TRUE(junk.error->starts_with("Invalid JSON-RPC response: ")) << *junk.error;
  EXPECT_TRUE(junk.error->ends_with(" (raw: <" + std::string(1999, 'j') + "...)"))
      << junk.error->size();
}

TEST_F(McpClientHttp, SseFindsItsEndpointAndNeverSendsTheInitializedNotification) {
  struct Case {
    std::string stream;
    std::string post_path;
  };
  // The endpoint comes from the "data: " line. A trailing CR is dropped and the query is kept in
  // the POST target. "data:" with no space is not taken, so that case and the empty stream both
  // fall back to /message.
  const Case cases[] = {
      {"event: endpoint\ndata: /messages?sessionId=abc\r\n\n", "/messages"},
      {"event: endpoint\ndata:/ignored\n\n", "/message"},
      {"", "/message"},
  };
  for (const auto& c : cases) {
    server_.route("GET", "/sse", [&](const FakeRequest& req) {
      EXPECT_EQ(req.header("Accept"), "text/event-stream");
      EXPECT_EQ(req.header("X-Team"), "blue");
      return FakeResponse::text(200, c.stream);
    });
    server_.route("POST", c.post_path, [](const FakeRequest& req) {
      auto message = json::parse(req.body);
      EXPECT_EQ(req.header("Content-Type"), "application/json");
      if (message["method"] == "initialize") {
        return FakeResponse::json(
            200, R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":{}})");
      }
      return FakeResponse::json(200, R"({"jsonrpc":"2.0","id":)" + message["id"].dump() +
                                         R"(,"result":{"tools":[{"name":"s"}]}})");
    });
    // The base URL ends in "//", yet every GET target must be exactly /sse, so trailing slashes
    // are removed before /sse is appended.
    auto result = probe(http_config("sse", server_.base_url() + "//"));
    ASSERT_TRUE(result.success) << c.stream << ": " << result.error.value_or("");
    EXPECT_EQ(result.tools.at(0).name, "s");
  }
  for (const auto& req : server_.requests()) {
    // SSE probes send only initialize and tools/list, never the initialized notification.
    EXPECT_EQ(req.body.find("notifications/initialized"), std::string::npos);
    if (req.method == "GET") {
      EXPECT_EQ(req.target, "/sse");
    }
  }
  // Request 0 is the first case's GET, so request 1 is its first POST, sent to the discovered path
  // with its query.
  EXPECT_EQ(server_.requests()[1].target, "/messages?sessionId=abc");
  // A full URL after "data: " is used as it stands.
  server_.route("GET", "/sse", [&](const FakeRequest&) {
    return FakeResponse::text(200, "data: " + server_.base_url() + "/elsewhere\n\n");
  });
  server_.route("POST", "/elsewhere", [](const FakeRequest& req) {
    auto message = json::parse(req.body);
    return FakeResponse::json(
        200, R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"error":{"code":1}})");
  });
  // The initialize error object comes back quoted as compact JSON.
  EXPECT_EQ(probe(http_config("sse", server_.base_url())).error,
            R"(MCP initialize error: {"code":1})");
}

TEST_F(McpClientHttp, AnSseStreamThatStaysOpenFailsAtItsTenSecondLimit) {
  server_.route("GET", "/sse", [](const FakeRequest&) { return FakeResponse::never_answer(); });
  auto pending = test_support::spawn_future(
      runtime_, probe_mcp_server(context(), http_config("sse", server_.base_url())));
  // Waiting for the GET to reach the server makes the 11-second advance pass the 10-second connect
  // limit while the stream is already open.
  ASSERT_TRUE(server_.wait_for_requests(1));
  clock_->advance(std::chrono::seconds(11));
  auto result = pending.get();
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->starts_with("SSE connect failed: ")) << *result.error;
}

}  // namespace
}  // namespace vv::tools::testing
