#include "net/service_urls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace vv::net {
namespace {

TEST(ServiceUrls, RewritesTheMakersOlderAddressesAndLeavesTheRest) {
  const std::string api(kApiHost), portal(kPortalHost), market(kMarketHost), web(kWebHost),
      legacy(kLegacyNumericHost);
  const std::pair<std::string, std::string> cases[] = {
      {"http://" + portal + ":8090", "https://" + portal},
      {"http://" + portal + ":8090/", "https://" + portal + "/"},
      {"http://" + legacy + ":8090/a/b?x=1", "https://" + portal + "/a/b?x=1"},
      {"http://" + legacy + ":8787/a", "https://" + market + "/a"},
      {"http://" + web + ":8090", "https://" + portal},
      {"http://" + web + ":8787", "https://" + market},
      {"http://" + web, "http://" + web},
      {"https://" + api + ":13001/v1", "https://" + api + "/v1"},
      {"https://" + api + ":8090/v1", "https://" + api + ":8090/v1"},
      {"https://" + portal + "/", "https://" + portal + "/"},
      {"https://" + portal + ":443", "https://" + portal + ":443"},
      {"http://" + portal + ":80", "https://" + portal},
      {"HTTP://API.VELMORA.AI/v1", "https://" + api + "/v1"},
      {"http://" + api + "/v1#top", "https://" + api + "/v1#top"},
      {"https://api.openai.com/v1", "https://api.openai.com/v1"},
      {"http://user:pw@" + api + "/v1", "http://user:pw@" + api + "/v1"},
      {"ftp://" + api + "/x", "ftp://" + api + "/x"},
      {"http://[::1]:8090/", "http://[::1]:8090/"},
      {"  not a url  ", "  not a url  "},
      {"", ""},
      {"/relative/path", "/relative/path"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonicalize_service_url(in), out) << in;
}

}  // namespace
}  // namespace vv::net

namespace vv::net {
namespace {

TEST(MarketingBaseUrl, TheEnvironmentOverridesTheDefault) {
  const std::string portal(kPortalHost);
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "https://" + portal},
      {"", "https://" + portal},
      {"   ", "https://" + portal},
      {"/", "https://" + portal},
      {" http://localhost:3000/ ", "http://localhost:3000"},
      {"http://" + portal + ":8090/", "https://" + portal},
  };
  const char* saved = std::getenv("TORMALIND_MARKETING_URL");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& [value, expected] : cases) {
    if (value) {
      ::setenv("TORMALIND_MARKETING_URL", value->c_str(), 1);
    } else {
      ::unsetenv("TORMALIND_MARKETING_URL");
    }
    EXPECT_EQ(marketing_base_url(), expected) << value.value_or("(unset)");
  }
  if (old) {
    ::setenv("TORMALIND_MARKETING_URL", old->c_str(), 1);
  } else {
    ::unsetenv("TORMALIND_MARKETING_URL");
  }
}

}  // namespace
}  // namespace vv::net
