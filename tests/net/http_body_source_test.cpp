// Request bodies read from a source while they are sent: the exact bytes under their announced
// length, whatever the method, and a source that fails or runs dry ends the request.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "async/runtime.hpp"
#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"

namespace vv::net {
namespace {

using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;

HttpResult send(HttpRequest request) {
  async::Runtime rt({.workers = 1, .blocking_threads = 1});
  return async::block_on(rt, make_http_client()->send(std::move(request)));
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(11);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Hands out `bytes` in reads of at most `step`, recording the largest buffer it was given.
struct Source {
  std::string bytes;
  std::size_t step;
  std::size_t at = 0;
  std::size_t reads = 0;

  BodySource body(std::uint64_t length) {
    return {length, [this](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
              const std::size_t n = std::min({step, buffer.size(), bytes.size() - at});
              std::copy_n(bytes.data() + at, n, buffer.data());
              at += n;
              ++reads;
              return n;
            }};
  }
};

TEST(HttpBodySource, SendsTheSourcesBytesUnderTheirLength) {
  FakeHttpServer server;
  server.route("*", "/upload", [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
  struct Case {
    std::string method;
    std::size_t size;
  };
  for (const Case& c :
       {Case{"PUT", 100003}, Case{"POST", 5000}, Case{"PATCH", 1}, Case{"PUT", 0}}) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.size));
    Source source{random_bytes(c.size), 4096};
    HttpRequest request;
    request.method = c.method;
    request.url = server.base_url() + "/upload";
    request.body_source = source.body(c.size);
    auto response = send(std::move(request));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200);
    const FakeRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_TRUE(got.body == source.bytes) << got.body.size() << " bytes arrived";
    EXPECT_EQ(got.header("Content-Length"), std::to_string(c.size));
    EXPECT_FALSE(got.header("Transfer-Encoding"));
    EXPECT_GE(source.reads, c.size / 4096);
  }
}

TEST(HttpBodySource, ASourceThatFailsOrRunsDryEndsTheRequest) {
  FakeHttpServer server;
  server.route("PUT", "/upload", [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
  HttpRequest failing;
  failing.method = "PUT";
  failing.url = server.base_url() + "/upload";
  failing.body_source =
      BodySource{10, [](std::span<char>) -> std::expected<std::size_t, std::string> {
                   return std::unexpected("disk gone");
                 }};
  auto failed = send(std::move(failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "error sending request: disk gone");

  // Ten bytes announced, four there.
  Source short_source{"abcd", 4096};
  HttpRequest dry;
  dry.method = "PUT";
  dry.url = server.base_url() + "/upload";
  dry.body_source = short_source.body(10);
  auto ended = send(std::move(dry));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "error sending request: request body ended early");
}

TEST(HttpBodySource, NeverReadsPastTheAnnouncedLength) {
  FakeHttpServer server;
  server.route("PUT", "/upload", [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
  Source longer{random_bytes(9000), 4096};
  HttpRequest request;
  request.method = "PUT";
  request.url = server.base_url() + "/upload";
  request.body_source = longer.body(6000);
  auto response = send(std::move(request));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(server.requests().back().body, longer.bytes.substr(0, 6000));
  EXPECT_EQ(longer.at, 6000u);
}

}  // namespace
}  // namespace vv::net
