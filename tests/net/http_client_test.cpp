#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>

#include "async/runtime.hpp"
#include "platform/clock.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_profile.hpp"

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

// One client keeps its connections: later requests to the same host skip the TCP and TLS
// set-up, and nothing of one request (headers, redirect rule, body) carries into the next.
TEST(HttpClient, KeepsConnectionsAndNothingElseAcrossRequests) {
  FakeHttpServer server(test_support::FakeServerOptions::https({"api.example.test"}));
  server.route("GET", "/moved", [](const FakeRequest&) {
    return FakeResponse{302, {{"Location", "/here"}}, "", false, std::nullopt};
  });
  server.route("*", "/here", [](const FakeRequest& r) {
    return FakeResponse::text(200,
                              r.method + " " + r.header("X-Mark").value_or("-") + " " + r.body);
  });
  auto client = make_http_client(seam(server, "api.example.test:443", true));
  const std::string base = "https://api.example.test";
  struct Case {
    HttpRequest request;
    int status;
    std::string body;
  };
  auto marked = request_to(base + "/here", "PUT");
  marked.headers = {{"X-Mark", "one"}};
  marked.body = "payload";
  auto unfollowed = request_to(base + "/moved");
  unfollowed.follow_redirects = false;
  auto closing = request_to(base + "/here");
  closing.headers = {{"Connection", "close"}};  // the server hangs up after answering
  const Case cases[] = {
      {marked, 200, "PUT one payload"},
      {request_to(base + "/moved"), 200, "GET - "},
      {unfollowed, 302, ""},
      {closing, 200, "GET - "},
      {request_to(base + "/here"), 200, "GET - "},
  };
  for (const auto& c : cases) {
    auto r = send(*client, c.request);
    ASSERT_TRUE(r) << c.request.url << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.request.url;
    EXPECT_EQ(r->body, c.body) << c.request.url;
  }
  // One connection up to the request that closed it, one after.
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connections(), 2u);
}

// Requests from many threads at once each get their own answer; connections are reused rather
// than opened per request.
TEST(HttpClient, ConcurrentRequestsShareTheClient) {
  FakeHttpServer server(test_support::FakeServerOptions::https({"api.example.test"}));
  server.route("GET", "/echo",
               [](const FakeRequest& r) { return FakeResponse::text(200, r.target); });
  auto client = make_http_client(seam(server, "api.example.test:443", true));
  async::Runtime rt({.workers = 2, .blocking_threads = 4});
  constexpr int kRequests = 24;
  std::vector<std::future<HttpResult>> pending;
  for (int i = 0; i < kRequests; ++i) {
    pending.push_back(std::async(std::launch::async, [&, i] {
      return async::block_on(
          rt, client->send(request_to("https://api.example.test/echo?n=" + std::to_string(i))));
    }));
  }
  for (int i = 0; i < kRequests; ++i) {
    auto r = pending[i].get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "/echo?n=" + std::to_string(i));
  }
  // At most one connection per blocking thread, the pool's bound on transfers at once.
  EXPECT_LE(server.connections(), 4u);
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

// Pieces of 64 KiB with this status until the client goes away: a body of any length that the
// server never holds.
void endless_body(ResponseStream& out, int status) {
  out.begin(status, {});
  const std::string piece(64 * 1024, 'e');
  while (out.write(piece)) {
  }
}

TEST(HttpClient, BodyCapStopsSuccessBodiesAndCutsOthers) {
  FakeHttpServer server;
  server.route("GET", "/announced",
               [](const FakeRequest&) { return FakeResponse::text(200, std::string(100, 'a')); });
  server.route("GET", "/exact",
               [](const FakeRequest&) { return FakeResponse::text(200, std::string(50, 'x')); });
  server.route_stream("GET", "/endless",
                      [](const FakeRequest&, ResponseStream& out) { endless_body(out, 200); });
  // 100 kB that travel as a few hundred bytes: the cap counts what the body decodes to.
  server.route("GET", "/zipped", [](const FakeRequest&) {
    return FakeResponse{
        200, {{"Content-Encoding", "gzip"}}, gzip(std::string(100'000, 'z')), false, std::nullopt};
  });
  server.route("GET", "/error",
               [](const FakeRequest&) { return FakeResponse::text(500, std::string(100, 'r')); });
  server.route_stream("GET", "/endless-error",
                      [](const FakeRequest&, ResponseStream& out) { endless_body(out, 503); });
  struct Case {
    std::string path;
    std::uint64_t cap;
    bool too_large;
    std::uint64_t handed;  // bytes handed on, at most (all of them when not too large)
    int status;            // of an answer that comes back
    bool cut;
  };
  const Case cases[] = {
      {"/announced", 50, true, 0, 0, false},
      {"/exact", 50, false, 50, 200, false},
      {"/endless", 1 << 20, true, 1 << 20, 0, false},
      {"/zipped", 1000, true, 1000, 0, false},
      {"/error", 50, false, 50, 500, true},
      {"/endless-error", 1 << 20, false, 1 << 20, 503, true},
  };
  auto client = make_http_client();
  for (const auto& c : cases) {
    std::uint64_t handed = 0;
    int head = 0;
    auto request = request_to(server.base_url() + c.path);
    request.max_body = c.cap;
    request.on_head = [&](int status, const Headers&) { head = status; };
    request.on_body = [&](std::string_view piece) {
      handed += piece.size();
      return true;
    };
    auto result = send(*client, request);
    if (c.too_large) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().kind, HttpError::Kind::kTooLarge) << c.path;
      EXPECT_EQ(result.error().text(),
                "error sending request: response body exceeds " + std::to_string(c.cap) + " bytes");
      EXPECT_GT(result.error().body_size, c.cap) << c.path;
      EXPECT_LE(handed, c.handed) << c.path;
      EXPECT_EQ(head, 200) << c.path;
    } else {
      ASSERT_TRUE(result) << c.path << ": " << result.error().text();
      EXPECT_EQ(result->status, c.status) << c.path;
      EXPECT_EQ(handed, c.handed) << c.path;
      EXPECT_EQ(result->body_cut, c.cut) << c.path;
    }
  }
  // The announced length is the size the error reports; nothing of that body was read.
  auto announced = request_to(server.base_url() + "/announced");
  announced.max_body = 50;
  EXPECT_EQ(send(*client, announced).error().body_size, 100u);
  // Without a reader the kept body is cut the same way.
  auto error_page = request_to(server.base_url() + "/error");
  error_page.max_body = 10;
  EXPECT_EQ(send(*client, error_page)->body, std::string(10, 'r'));
}

// A guarded client's view: an outside server (reached through the test seam, as the program
// reaches real hosts) and a local one that only a name resolving to loopback leads to.
class PublicOnly : public ::testing::Test {
 protected:
  PublicOnly() {
    const std::string port = std::to_string(local_.port());
    rebound_ = "http://rebound.example.test:" + port + "/x";
    literal_ = "http://127.0.0.1:" + port + "/x";
    local_.respond_all(FakeResponse::text(200, "local secret"));
    outside_.route_prefix("GET", "/", [this](const FakeRequest& r) {
      const std::pair<std::string_view, std::string> redirects[] = {
          {"/to-local-name", rebound_},
          {"/to-literal", literal_},
          {"/to-public", "http://files.example.test/y"},
      };
      for (const auto& [path, location] : redirects) {
        if (r.path == path) {
          return FakeResponse{302, {{"Location", location}}, "", false, std::nullopt};
        }
      }
      return FakeResponse::text(200, "reached " + r.target);
    });
    options_.connect_to["files.example.test:80"] = outside_.port();
    options_.resolve["rebound.example.test:" + port] = "127.0.0.1";
  }
  HttpResult get(std::string url, bool public_only = true) {
    auto request = request_to(std::move(url));
    request.public_only = public_only;
    return send(*make_http_client(options_), request);
  }

  FakeHttpServer local_;
  FakeHttpServer outside_;
  HttpClientOptions options_;
  std::string rebound_;
  std::string literal_;
};

TEST_F(PublicOnly, LocalAddressesAreRefusedWhereverTheConnectionGoes) {
  const std::pair<std::string, std::string> refused[] = {
      {rebound_, rebound_},                                   // a name resolving to loopback
      {literal_, literal_},                                   // an address in the URL
      {"http://files.example.test/to-local-name", rebound_},  // a redirect to such a name
      {"http://files.example.test/to-literal", literal_},     // a redirect to such an address
  };
  for (const auto& [url, blocked] : refused) {
    auto r = get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, HttpError::Kind::kBlocked) << url;
    EXPECT_EQ(r.error().blocked_url, blocked) << url;
    EXPECT_EQ(r.error().text(),
              "error sending request: " + blocked + " leads to a local or private address");
  }
  EXPECT_TRUE(local_.requests().empty());

  // Public names (the seam's) and redirects between them are reached; without the guard the
  // rebound name reaches the local server.
  EXPECT_EQ(get("http://files.example.test/to-public")->body, "reached /y");
  EXPECT_EQ(get(rebound_, false)->body, "local secret");
}

// A guarded request opens its own checked connection: one kept from an unguarded request to
// the same name may lead to a local address, and the guarded one's is not kept for others.
TEST_F(PublicOnly, GuardedRequestsUseNoKeptConnection) {
  auto client = make_http_client(options_);
  auto request = [&](std::string url, bool public_only) {
    auto r = request_to(std::move(url));
    r.public_only = public_only;
    return send(*client, r);
  };
  EXPECT_EQ(request(rebound_, false)->body, "local secret");
  auto guarded = request(rebound_, true);
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().kind, HttpError::Kind::kBlocked);
  EXPECT_EQ(local_.requests().size(), 1u);

  EXPECT_EQ(request("http://files.example.test/a", true)->body, "reached /a");
  EXPECT_EQ(request("http://files.example.test/b", false)->body, "reached /b");
  EXPECT_EQ(outside_.connections(), 2u);
}

TEST_F(PublicOnly, AProxyFromTheEnvironmentMakesTheConnections) {
  // The proxy answers for every host it is asked for (absolute-form targets).
  FakeHttpServer proxy;
  proxy.route_prefix("GET", "http://", [](const FakeRequest& r) {
    if (r.target.ends_with("/to-literal")) {
      return FakeResponse{302, {{"Location", "http://127.0.0.1:1/x"}}, "", false, std::nullopt};
    }
    return FakeResponse::text(200, "via proxy " + r.target);
  });
  test_support::TempProfile profile;
  profile.set_env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // Every host of a guarded request goes through the proxy: one that went past it would be
  // connected to unchecked.
  profile.set_env("no_proxy", "mirror.example.test");
  // A loopback proxy is the user's own choice; the proxy resolves the names.
  EXPECT_EQ(get("http://mirror.example.test/a")->body, "via proxy http://mirror.example.test/a");
  // Addresses in URLs are still refused.
  auto r = get("http://mirror.example.test/to-literal");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().blocked_url, "http://127.0.0.1:1/x");
  EXPECT_EQ(get("http://127.0.0.1:1/x").error().kind, HttpError::Kind::kBlocked);
  EXPECT_EQ(proxy.requests().size(), 2u);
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
