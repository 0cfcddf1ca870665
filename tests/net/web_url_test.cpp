// Web addresses read by the URL Standard's rules: cases from its shared test suite (what every
// browser answers), for the http and https schemes.
#include "net/web_url.hpp"

#include <gtest/gtest.h>

namespace vv::net {
namespace {

TEST(WebUrl, ReadsAddressesAsTheUrlStandardDoes) {
  struct Case {
    std::string input;
    std::string href;  // empty: no valid address
  } cases[] = {
      // Spaces, slashes and the scheme.
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https:example.com", "https://example.com/"},
      {"http:/example.com/", "http://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:////example.com///", "https://example.com///"},
      {"  http://example.com/  ", "http://example.com/"},
      {"http://example\t.\ncom/", "http://example.com/"},
      {"HTTP://EXAMPLE.COM/Path", "http://example.com/Path"},
      {"http://example.com", "http://example.com/"},
      {"http://example.com?", "http://example.com/?"},
      {"http://example.com#", "http://example.com/#"},
      // Ports.
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"http://example.com:65536/", ""},
      {"http://example.com:8a/", ""},
      // Paths: dot segments, percent-encoding.
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e%2E/c", "http://example.com/c"},
      {"http://example.com/../..", "http://example.com/"},
      {"http://example.com/a/..", "http://example.com/"},
      {"http://example.com/a/.", "http://example.com/a/"},
      {"http://example.com/foo%", "http://example.com/foo%"},
      {"http://example.com/\"quoted\"<>`{}", "http://example.com/%22quoted%22%3C%3E%60%7B%7D"},
      {"http://example.com/你好", "http://example.com/%E4%BD%A0%E5%A5%BD"},
      // Query and fragment.
      {"http://example.com/?q=a b'c", "http://example.com/?q=a%20b%27c"},
      {"http://example.com/?q=\"<>\"#f g`", "http://example.com/?q=%22%3C%3E%22#f%20g%60"},
      {"http://example.com/a?b#c#d", "http://example.com/a?b#c#d"},
      // Userinfo.
      {"http://user:pass@example.com/", "http://user:pass@example.com/"},
      {"http://a@b@example.com/", "http://a%40b@example.com/"},
      {"http://@example.com/", "http://example.com/"},
      {"http://user@/", ""},
      // Hosts: IDNA, forbidden points, percent-decoding.
      {"http://Bücher.example/", "http://xn--bcher-kva.example/"},
      {"https://中文.测试/", "https://xn--fiq228c.xn--0zwm56d/"},
      {"http://ＥＸＡＭＰＬＥ．com/", "http://example.com/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://a b.com/", ""},
      {"http://a<b.com/", ""},
      {"http://a%25b.com/", ""},
      {"http://xn--a.com/", ""},
      {"http://-leading.example/", "http://-leading.example/"},
      {"http://example.com./", "http://example.com./"},
      {"http:///", ""},
      {"https://", ""},
      // IPv4 in its many forms.
      {"http://192.168.0.1/", "http://192.168.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://192.168.0.257/", ""},
      {"http://192.168.1/", "http://192.168.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://256.0.0.1/", ""},
      {"http://4294967296/", ""},
      {"http://1.2.3.09/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://foo.0x/", ""},
      // IPv6.
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"http://[::1/", ""},
      {"http://[1::2::3]/", ""},
      {"http://[::127.0.0.01]/", ""},
      // Other schemes and no scheme are not web addresses here.
      {"ftp://example.com/", ""},
      {"example.com/path", ""},
      {"1http://example.com/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_web_url(c.input);
    if (c.href.empty()) {
      EXPECT_FALSE(url) << url->href;
    } else {
      ASSERT_TRUE(url);
      EXPECT_EQ(url->href, c.href);
    }
  }
}

TEST(WebUrl, SplitsTheAddressIntoItsParts) {
  auto url = parse_web_url("https://u:p@[::1]:8443/a/b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");
}

}  // namespace
}  // namespace vv::net
