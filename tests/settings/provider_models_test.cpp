/*
 * Tests the provider model-list code at two levels: parse_model_list and classify_model_kind are
 * fed fixed JSON and ids, and fetch_provider_models runs against a local fake HTTP server through
 * a real HTTP client. The ModelListing fixture builds that client with a manual clock, so a
 * timeout fires when the clock is advanced, not after real waiting. block_on drives each
 * asynchronous fetch to its result on the fixture's runtime. The requests the server recorded are
 * then checked for the path, host and authentication headers that each provider choice implies.
 */
#include "settings/provider_models.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "platform/clock.hpp"
#include "support/fake_http_server.hpp"
#include "util/json/record.hpp"

namespace vv::settings {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;

// Flattens the parsed list to id|label|owner|kind; per model, with '-' for an absent owner so it
// differs from an empty owner, letting each case check order, labels and kinds in one string.
std::string ids_and_kinds(const json& response) {
  std::string out;
  for (const auto& m : parse_model_list(response)) {
    out += m.id + "|" + m.label + "|" + m.owned_by.value_or("-") + "|" + m.kind + ";";
  }
  return out;
}

// Every case below is parsed fresh, so one case's result never depends on another's.
TEST(ProviderModels, ParsingFindsTheListAndTakesTheFirstPresentMember) {
  struct Case {
    const char* response;
    const char* models;
  };
  // As the expected strings show, ids are trimmed; an object under data is passed over for models;
  // a bare array is taken; a non-text id drops the entry rather than falling back to name; name
  // serves when id is absent; a blank display_name still wins over label and falls back to the id;
  // a non-blank label is kept untrimmed; the first of two equal ids wins, empty owner kept; a
  // non-text owner counts as absent; the list is sorted by byte order with case-distinct ids kept;
  // non-objects and blank ids are dropped.
  const Case cases[] = {
      {R"({"data":[{"id":" gpt-4o ","owned_by":"openai"}]})", "gpt-4o|gpt-4o|openai|chat;"},
      {R"({"data":{},"models":["b","a"]})", "a|a|-|chat;b|b|-|chat;"},
      {R"(["x"])", "x|x|-|chat;"},
      {R"({"data":[{"id":5,"name":"n"}]})", ""},
      {R"({"data":[{"name":"n","model":"m"}]})", "n|n|-|chat;"},
      {R"({"data":[{"id":"a","display_name":"  ","label":"L"}]})", "a|a|-|chat;"},
      {R"({"data":[{"id":"a","display_name":" Nice "}]})", "a| Nice |-|chat;"},
      {R"({"data":[{"id":"a","owned_by":""},{"id":"a","owned_by":"second"}]})", "a|a||chat;"},
      {R"({"data":[{"id":"a","owner":5}]})", "a|a|-|chat;"},
      {R"({"data":[{"id":"gpt-4o","type":"EMBEDDINGS"}]})", "gpt-4o|gpt-4o|-|embedding;"},
      {R"({"data":[{"id":"b","kind":"image","type":"embedding"}]})", "b|b|-|chat;"},
      {R"({"data":[{"id":"b"},{"id":"B"},{"id":"a"}]})", "B|B|-|chat;a|a|-|chat;b|b|-|chat;"},
      {R"({"data":[1,null,{"id":""},{"id":"  "}]})", ""},
      {R"({"object":"list"})", ""},
      {R"("text")", ""},
  };
  // The response text is streamed into the failure message so a failing case names its input.
  for (const auto& c : cases)
    EXPECT_EQ(ids_and_kinds(json::parse(c.response)), c.models) << c.response;
}

TEST(ProviderModels, KindsComeFromTheFirstMatchingRule) {
  // The last case, bge-tts, comes out embedding although it also holds tts, so the rules are tried
  // in order with embedding ahead of tts; BGE-m3 and FLUX.1-dev show case is ignored, and
  // my-sd-model shows a marker may sit inside the id.
  const std::pair<const char*, const char*> cases[] = {
      {"text-embedding-3-small", "embedding"},
      {"BGE-m3", "embedding"},
      {"multilingual-e5-large", "embedding"},
      {"gpt-image-1", "image"},
      {"FLUX.1-dev", "image"},
      {"my-sd-model", "image"},
      {"sora-2", "video"},
      {"kling-v1", "video"},
      {"suno-v4", "music"},
      {"gpt-4o-audio", "music"},
      {"gpt-4o-mini-tts", "tts"},
      {"speech-02", "tts"},
      {"CosyVoice2", "tts"},
      {"deepseek-chat", "chat"},
      {"bge-tts", "embedding"},
  };
  for (const auto& [id, kind] : cases) EXPECT_EQ(classify_model_kind(id), kind) << id;
}

class ModelListing : public ::testing::Test {
 protected:
  // Builds a client from options_ unless one is passed, so a test needing its own TLS setup can
  // bring a client while the rest share the manual clock.
  std::expected<std::vector<ProviderModel>, SettingsError> fetch(
      std::string provider, std::string key, std::optional<std::string> base,
      std::shared_ptr<net::HttpClient> http = nullptr) {
    if (!http) http = net::make_http_client(options_);
    return async::block_on(runtime_, fetch_provider_models(http, provider, key, base));
  }
  // Collapses a result to "ok" or its error text so refusals compare as plain strings.
  std::string error_of(std::string provider, std::string key, std::optional<std::string> base) {
    auto r = fetch(std::move(provider), std::move(key), std::move(base));
    return r ? "ok" : r.error().text();
  }

  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  // The manual clock starts at the current UTC time and moves only through advance.
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(utc_now());
  // Initialised after clock_ because members initialise in declaration order; the lambda reads
  // clock_ so every client made from options_ uses it.
  net::HttpClientOptions options_ = [this] {
    net::HttpClientOptions o;
    o.clock = clock_;
    return o;
  }();
  FakeHttpServer server_;
};

TEST_F(ModelListing, AnswersTheSortedListWithKinds) {
  server_.route("GET", "/v1/models", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"data":[{"id":"text-embedding-3","owned_by":"o"},
        {"id":"gpt-4o","display_name":"GPT-4o"}]})");
  });
  // The base URL ends in several slashes, yet the server's /v1/models route answers, so extra
  // trailing slashes are dropped before the path is added.
  auto models = fetch("custom", "sk-1", server_.base_url() + "/v1///");
  ASSERT_TRUE(models) << models.error().text();
  // Output is sorted by id, so gpt-4o comes first though sent second; its label is taken from
  // display_name and its missing owner serialises as null.
  EXPECT_EQ(
      vv::json::to_text(*models),
      R"([{"id":"gpt-4o","label":"GPT-4o","owned_by":null,"kind":"chat"},)"
      R"({"id":"text-embedding-3","label":"text-embedding-3","owned_by":"o","kind":"embedding"}])");
  auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(seen.header("Accept"), "application/json");
}

TEST_F(ModelListing, KeysBaseUrlsAndHeadersFollowTheProvider) {
  server_.respond_all(FakeResponse::json(200, R"(["m"])"));
  // For custom, an address on this local server needs no key, and then no Authorization header is
  // sent at all.
  const std::string local = server_.base_url();  // 127.0.0.1: no key needed for custom
  EXPECT_EQ(error_of("custom", "", local), "ok");
  EXPECT_FALSE(server_.requests().back().header("Authorization"));
  // A key of only spaces counts as none, and with this address the fetch is refused before any
  // request.
  EXPECT_EQ(error_of("custom", "  ", "http://LOCALHOST:11434"),
            "API Key is required before fetching models");
  // ollama without a base URL gets the custom-provider refusal, and a base URL of spaces counts as
  // none.
  EXPECT_EQ(error_of("ollama", "", std::nullopt),
            "Base URL is required for custom model providers");
  EXPECT_EQ(error_of("custom", "k", std::string("   ")),
            "Base URL is required for custom model providers");
  // anthropic's key is trimmed and sent as x-api-key together with a version header instead of a
  // bearer token.
  EXPECT_EQ(error_of("anthropic", " ak ", local), "ok");
  auto seen = server_.requests().back();
  EXPECT_EQ(seen.header("x-api-key"), "ak");
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(seen.header("Authorization"));
}

TEST_F(ModelListing, AProviderDefaultIsReachedThroughTheTestSeam) {
  // connect_to sends connections for the provider's default host to this TLS fake server while the
  // URL, and so the Host header, keep the provider's name; ca_file lets the client accept the
  // fake's certificate.
  FakeHttpServer tls(test_support::FakeServerOptions::https({"api.openai.com"}));
  tls.respond_all(FakeResponse::json(200, R"({"data":[{"id":"gpt-5"}]})"));
  net::HttpClientOptions o;
  o.connect_to["api.openai.com:443"] = tls.port();
  o.ca_file = tls.ca_file();
  // ' OpenAI ' is matched after trimming and ignoring case, reaching the openai default address
  // and its /v1/models path.
  auto models = fetch(" OpenAI ", "sk", std::nullopt, net::make_http_client(o));
  ASSERT_TRUE(models) << models.error().text();
  EXPECT_EQ(tls.requests().at(0).path, "/v1/models");
  EXPECT_EQ(tls.requests().at(0).header("Host"), "api.openai.com");
}

TEST_F(ModelListing, FailuresHaveTheirTexts) {
  const std::string url = server_.base_url() + "/v1/models";
  server_.route("GET", "/v1/models", [](const FakeRequest& r) {
    if (r.header("Authorization") == "Bearer bad") {
      return FakeResponse::json(401, R"({"error":"invalid key bad"})");
    }
    if (r.header("Authorization") == "Bearer page") return FakeResponse::text(200, "<html>");
    return FakeResponse::json(200, R"({"data":[]})");
  });
  // A failing status reports provider, status with reason phrase and URL, then the body with the
  // key in it replaced by ***.
  EXPECT_EQ(error_of("custom", "bad", server_.base_url() + "/v1"),
            "model list request failed (provider=custom, status=401 Unauthorized, url=" + url +
                "): {\"error\":\"invalid key ***\"}");
  // A body that is not JSON reports the parser's message followed by the body itself.
  EXPECT_EQ(error_of("custom", "page", server_.base_url() + "/v1"),
            "model list response is not valid JSON (provider=custom, url=" + url +
                "): expected value at line 1 column 1; body=<html>");
  // An empty list is an error, not an empty success.
  EXPECT_EQ(error_of("custom", "k", server_.base_url() + "/v1"),
            "provider returned no models (provider=custom, url=" + url + ")");
}

TEST_F(ModelListing, ADeadProviderEndsWithATimeOut) {
  server_.respond_all(FakeResponse::never_answer());
  // The fetch runs on another thread because it blocks until its timeout fires.
  auto pending = std::async(std::launch::async,
                            [&] { return error_of("custom", "k", server_.base_url() + "/v1"); });
  // Waiting for the request first ensures the timer is running before the clock moves; advancing
  // earlier could pass before the request starts.
  ASSERT_TRUE(server_.wait_for_requests(1));
  // One second past kModelListTimeout fires the timeout, reported as 30000 ms.
  clock_->advance(kModelListTimeout + 1s);
  EXPECT_EQ(pending.get(),
            "failed to fetch model list (provider=custom, url=" + server_.base_url() +
                "/v1/models): error sending request: operation timed out after "
                "30000 ms");
}

}  // namespace
}  // namespace vv::settings
