// The preview server: a second loopback listener (HTTP on 127.0.0.1) that serves the preview
// scheme's origin "http://velmora-preview.localhost:<port>" to a browser on this machine.
//
// It answers only requests whose Host header names that origin, from loopback peers of this
// user, and hands each to the preview handler (chat/preview_scheme.hpp); the grant in the
// address is the only admission. It shares nothing with the bridge: no token, no command, no
// event ever passes here, so a previewed page can never reach the bridge's commands. Once
// listening it publishes its origin to the grant store, so that new grants name it.
//
// One thread of its own ("vv-preview") accepts, reads requests, runs the handler (blocking
// file reads of at most 64 MiB) and writes answers. start/stop are called by the owner from
// one thread; stop is idempotent.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace vv::platform {
class Clock;
}
namespace vv::chat {
class PreviewGrantStore;
}

namespace vv::shell {

struct PreviewServerOptions {
  std::uint16_t port = 0;  // 0: chosen by the system
  // Decides the request deadlines; null: the system clock.
  std::shared_ptr<platform::Clock> clock;
};

class PreviewServer {
 public:
  PreviewServer(PreviewServerOptions options, chat::PreviewGrantStore& grants);
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Binds 127.0.0.1, starts the thread and publishes the origin.
  [[nodiscard]] std::expected<void, std::string> start();
  void stop();

  std::uint16_t port() const;
  // "http://velmora-preview.localhost:<port>".
  std::string origin() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vv::shell
