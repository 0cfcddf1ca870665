#include "net/public_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace vv::net {
namespace {

TEST(PublicUrl, LocalAndPrivateHostsAreRefusedInEveryNotation) {
  for (std::string_view url : {"http://127.0.0.1:8000/t.zip",
                               "http://2130706433/",
                               "http://[::1]/",
                               "http://0x7f.1/",
                               "http://0177.0.0.1/x",
                               "http://127.1/",
                               "http://localhost/x",
                               "http://LOCALHOST./x",
                               "http://a.b.localhost/x",
                               "http://[::ffff:127.0.0.1]/",
                               "http://[::ffff:7f00:1]/",
                               "http://[::]/",
                               "http://0.0.0.0/",
                               "http://10.1.2.3/",
                               "http://172.16.0.1/",
                               "http://172.31.255.255/",
                               "http://192.168.1.1/",
                               "http://169.254.169.254/latest",
                               "http://100.64.0.1/",
                               "http://[fe80::1]/",
                               "http://[fd00::1]/",
                               "http://0xa.1/",
                               "http://user@127.0.0.1/",
                               "http://%31%32%37.0.0.1/",
                               "ftp://example.com/x.zip",
                               "http:///x",
                               "not a url"}) {
    EXPECT_FALSE(is_public_url(url)) << url;
  }
  for (std::string_view url :
       {"https://example.com/release-10.2/skill-1.10.zip", "https://cdn.example.com/172.16/x",
        "http://skills.example.com/localhost/SKILL.md", "http://8.8.8.8/", "http://172.32.0.1/",
        "http://[2001:db8::1]/", "https://10.example.com/"}) {
    EXPECT_TRUE(is_public_url(url)) << url;
  }
}

// The address as a connection sees it, from its text form.
bool public_address(const std::string& text) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return is_public_address(reinterpret_cast<const sockaddr*>(&v4));
  }
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
  v6.sin6_family = AF_INET6;
  return is_public_address(reinterpret_cast<const sockaddr*>(&v6));
}

TEST(PublicAddress, ConnectionAddressesAreJudgedByTheirRange) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", false},   {"127.0.1.1", false},        {"0.0.0.0", false},
      {"10.0.0.5", false},    {"172.16.0.1", false},       {"172.31.255.255", false},
      {"192.168.0.1", false}, {"169.254.169.254", false},  {"100.64.0.1", false},
      {"224.0.0.1", false},   {"255.255.255.255", false},  {"::1", false},
      {"::", false},          {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false},
      {"fe80::1", false},     {"fec0::1", false},          {"fd12::1", false},
      {"ff02::1", false},     {"8.8.8.8", true},           {"172.32.0.1", true},
      {"100.128.0.1", true},  {"2001:db8::1", true},       {"::ffff:8.8.8.8", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(public_address(text), expected) << text;
  sockaddr unix_socket{};
  unix_socket.sa_family = AF_UNIX;
  EXPECT_FALSE(is_public_address(&unix_socket));
}

}  // namespace
}  // namespace vv::net
