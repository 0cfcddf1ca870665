// Skill installs as a user reaches them: the built program on a fresh profile and its
// command-line client.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "shell/support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::skills {
namespace {

using namespace std::chrono_literals;

// The machine's own name when the system resolves it to a loopback address (Debian's
// /etc/hosts gives it 127.0.1.1 or 127.0.0.1), else nothing.
std::optional<std::string> loopback_host_name() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even when truncated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool loopback = found != nullptr;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The AF_INET hint makes each ai_addr a sockaddr_in, which this cast relies on.
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    loopback = loopback && (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  ::freeaddrinfo(found);
  if (!loopback) return std::nullopt;
  return std::string(name);
}

TEST(SkillsProgram, ANameThatResolvesToALoopbackAddressIsRefused) {
  const auto host = loopback_host_name();
  if (!host) GTEST_SKIP() << "this machine's name does not resolve to a loopback address";
  test_support::FakeHttpServer local;
  local.respond_all(test_support::FakeResponse::text(200, "---\nname: Local\n---\n"));
  test_support::TempProfile profile;
  shell_test::Child instance({shell_test::program_path()}, profile.env(), profile.root);
  auto call = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {shell_test::program_path(), "call"});
    return shell_test::run_to_end(std::move(args), profile.env(), profile.root);
  };
  // The client call succeeds only once the instance is serving. The instance's stderr is shown if
  // it is not ready within 20 s.
  ASSERT_TRUE(
      test_support::wait_until([&] { return call({"get_default_workspace"}).code == 0; }, 20s))
      << instance.err();
  const std::string url = "http://" + *host + ":" + std::to_string(local.port()) + "/SKILL.md";
  // The host is the machine's own name, not a literal loopback address, so refusing it needs the
  // name to be resolved before any fetch.
  auto r = call({"install_skill", R"({"source":")" + url + "\"}"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Blocked URL: '" + url + "' points to a private/local address\n");
  // No request reached the local server: the URL is refused before anything is fetched.
  EXPECT_TRUE(local.requests().empty());
  // SIGTERM must end the instance with exit code 0 within 10 s.
  instance.signal(SIGTERM);
  EXPECT_EQ(instance.wait_for(10s), 0);
}

}  // namespace
}  // namespace vv::skills
