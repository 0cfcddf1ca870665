#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>

#include "async/runtime.hpp"
#include "platform/clock.hpp"
#include "support/fake_http_server.hpp"

namespace vv::net {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::ResponseStream;

HttpRequest request_to(std::string url, std::string method = "GET") {
  HttpRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  return r;
}

HttpClientOptions seam(const FakeHttpServer& server, std::string host_port, bool trust) {
  HttpClientOptions o;
  o.connect_to[std::move(host_port)] = server.port();
  if (trust) o.ca_file = server.ca_file();
  return o;
}

HttpResult send(HttpClient& client, HttpRequest request) {
  async::Runtime rt({.workers = 2, .blocking_threads = 2});
  return async::block_on(rt, client.send(std::move(request)));
}

std::string gzip(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(uLong(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  FakeHttpServer server;
  server.route("POST", "/v1/things", [](const FakeRequest& r) {
    return FakeResponse::json(201, "{\"echo\":\"" + r.body + "\"}");
  });
  auto client = make_http_client();
  auto request = request_to(server.base_url() + "/v1/things?x=1", "POST");
  request.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
  request.body = "hello";
  auto result = send(*client, request);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, "{\"echo\":\"hello\"}");
  EXPECT_EQ(result->header("content-type"), "application/json");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/things?x=1");
  EXPECT_EQ(seen[0].path, "/v1/things");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("X-Empty"), "");
  EXPECT_FALSE(seen[0].header("Expect"));
}

TEST(HttpClient, DecodesGzipAndFollowsRedirects) {
  FakeHttpServer server;
  const std::string text(5000, 'z');
  server.route("GET", "/old", [](const FakeRequest&) {
    return FakeResponse{302, {{"Location", "/new"}}, "", false, std::nullopt};
  });
  server.route("GET", "/new", [&](const FakeRequest& r) {
    EXPECT_NE(r.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
    return FakeResponse{200, {{"Content-Encoding", "gzip"}}, gzip(text), false, std::nullopt};
  });
  auto result = send(*make_http_client(), request_to(server.base_url() + "/old"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, text);
  EXPECT_EQ(result->effective_url, server.base_url() + "/new");
}

TEST(HttpClient, ReachesAFixedHttpsNameThroughTheTestSeam) {
  FakeHttpServer server(test_support::FakeServerOptions::https({"api.example.test"}));
  server.respond_all(FakeResponse::text(200, "secure"));
  auto seamed = make_http_client(seam(server, "api.example.test:443", true));
  auto ok = send(*seamed, request_to("https://api.example.test/v1/models"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "secure");
  EXPECT_EQ(server.requests().at(0).header("Host"), "api.example.test");

  // Without the test certificate the same server is not trusted.
  auto untrusted = make_http_client(seam(server, "api.example.test:443", false));
  auto refused = send(*untrusted, request_to("https://api.example.test/v1/models"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::kTls);
}

TEST(HttpClient, StreamsTheBodyToTheCallbackAndStopsWhenItSaysSo) {
  FakeHttpServer server;
  server.route_stream("GET", "/events", [](const FakeRequest&, ResponseStream& out) {
    out.begin(200, {{"Content-Type", "text/event-stream"}});
    out.write_event("{\"n\":1}");
    out.write_event("two\nlines", "message");
  });
  std::string streamed;
  auto events = request_to(server.base_url() + "/events");
  events.on_body = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto result = send(*make_http_client(), events);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->body.empty());
  EXPECT_EQ(streamed, "data: {\"n\":1}\n\nevent: message\ndata: two\ndata: lines\n\n");

  server.route_stream("GET", "/endless", [](const FakeRequest&, ResponseStream& out) {
    out.write_event("first");
    out.wait_until_stopped();
  });
  auto endless = request_to(server.base_url() + "/endless");
  endless.on_body = [](std::string_view) { return false; };
  auto stopped = send(*make_http_client(), endless);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpError::Kind::kAborted);
}

TEST(HttpClient, TotalTimeOutIsMeasuredOnTheClientsClock) {
  FakeHttpServer server;
  server.respond_all(FakeResponse::never_answer());
  auto clock = std::make_shared<platform::ManualClock>(utc_now());
  HttpClientOptions options;
  options.clock = clock;
  auto client = make_http_client(options);
  auto slow = request_to(server.base_url() + "/slow");
  slow.total_timeout = 30s;
  auto pending = std::async(std::launch::async, [&] { return send(*client, slow); });
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock->advance(31s);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::kTimeout);
  EXPECT_EQ(result.error().text(), "error sending request: operation timed out after 30000 ms");
}

TEST(HttpClient, RefusedConnectionAndBadUrlAreErrors) {
  uint16_t closed_port;
  {
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  auto refused = send(*make_http_client(),
                      request_to("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::kConnect);

  auto bad = send(*make_http_client(), request_to("file:///etc/passwd"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpError::Kind::kInvalidRequest);
}

TEST(HttpStatus, TextCarriesTheStandardPhrase) {
  const std::pair<int, const char*> cases[] = {{200, "200 OK"},
                                               {401, "401 Unauthorized"},
                                               {404, "404 Not Found"},
                                               {429, "429 Too Many Requests"},
                                               {503, "503 Service Unavailable"},
                                               {599, "599 <unknown status code>"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(HttpStatus, SnippetCountsCharactersAndRepairsBytes) {
  EXPECT_EQ(body_snippet("héllo", 2), "hé");
  EXPECT_EQ(body_snippet("a\xff"
                         "b",
                         3),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace vv::net
