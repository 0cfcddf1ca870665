// The maker's asset library server, faked for tests on the one fake HTTP(S) server under its
// real host name (port 8443, reached through the client's resolve map).
//
// The desktop login takes any bearer token the test allowed and sets "watch_session=..."; every
// other route answers 401 without a live library session. Tests replace routes on `server()`
// to script other answers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"

namespace vv::test_support {

class FakeAssetLibrary {
 public:
  FakeAssetLibrary();

  FakeHttpServer& server() { return *server_; }
  // Adds this server's name to a client's resolve map and trusts its certificate as well.
  void add_to(net::HttpClientOptions& options) const;
  void allow_token(std::string token);
  // Forgets every library session (as a server restart would).
  void drop_sessions();
  bool live_session(const FakeRequest& request) const;
  std::vector<FakeRequest> requests_to(std::string_view path) const;

 private:
  std::unique_ptr<FakeHttpServer> server_;
  mutable std::mutex mutex_;
  std::set<std::string> tokens_;
  std::set<std::string> sessions_;
  int next_ = 1;
};

}  // namespace vv::test_support
