// A fake model provider speaking the streaming responses API (server-sent events) on
// 127.0.0.1, built on the fake HTTP server, for tests that drive the real agent runtime.
//
// Every POST to "/v1/responses" takes the next scripted answer (the last one repeats): a
// text message streamed in two deltas, a function call, or a stream that stays open and
// silent until the server stops (for interrupts). `write_codex_config` writes a runtime
// configuration home whose model provider is this server.
//
// `SilentModelProvider` is a provider that accepts every connection and never reads or
// answers anything on it, until it is destroyed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"

namespace vv::test_support {

struct ModelAnswer {
  enum class Kind { kText, kToolCall, kHang } kind = Kind::kText;
  std::string text;
  std::string tool_name;
  nlohmann::json arguments;
  std::string call_id;

  static ModelAnswer message(std::string text);
  static ModelAnswer tool_call(std::string name, nlohmann::json arguments, std::string call_id);
  static ModelAnswer hang();
};

class FakeModelProvider {
 public:
  // The server stops by itself after `lifetime` (a test that forgets it cannot hang).
  explicit FakeModelProvider(std::chrono::seconds lifetime = std::chrono::seconds(120));
  ~FakeModelProvider();

  // "http://127.0.0.1:PORT/v1"
  std::string base_url() const;
  void answer_with(std::vector<ModelAnswer> answers);
  // The bodies of the responses requests received so far.
  std::vector<nlohmann::json> requests() const;
  // Their Authorization headers (empty when absent), in the same order.
  std::vector<std::string> authorizations() const;

  // The environment variable that carries the provider's key.
  static constexpr const char* kKeyVariable = "VELMORA_FAKE_PROVIDER_KEY";
  // Writes <home>/config.toml: model "fake-model" of this provider over the responses API.
  void write_codex_config(const std::filesystem::path& codex_home,
                          const std::string& approval_policy = "on-request",
                          const std::string& sandbox_mode = "read-only") const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpServer server_;
};

class SilentModelProvider {
 public:
  SilentModelProvider();
  ~SilentModelProvider();
  SilentModelProvider(const SilentModelProvider&) = delete;
  SilentModelProvider& operator=(const SilentModelProvider&) = delete;

  // "http://127.0.0.1:PORT/v1"
  std::string base_url() const;
  // How many connections it accepted so far.
  std::size_t accepted() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread acceptor_;
};

}  // namespace vv::test_support
