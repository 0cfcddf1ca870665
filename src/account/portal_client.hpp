// What every call to the maker's marketing portal shares: the request settings (portal base
// address, "Velmora-Vido/0.7 Marketing", 30 s for the whole exchange, redirects followed, the
// session cookie), the reading of answers under a label, and the two generic JSON requests.
//
// Order of one portal request: take (generation, cookie) from the session, send, store the
// answer's cookies under that generation (a moved generation fails the call), then read the
// answer. Error texts quote at most the first 800 characters of a body and never a cookie.
// Callable from any runtime task.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account_error.hpp"
#include "account/account_state.hpp"
#include "async/task.hpp"
#include "net/http_client.hpp"

namespace vv::account {

inline constexpr std::string_view kPortalUserAgent = "Velmora-Vido/0.7 Marketing";
inline constexpr std::size_t kBodyQuoteLimit = 800;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
using JsonResult = std::expected<nlohmann::json, AccountError>;

// application/x-www-form-urlencoded pairs ("a=1&b=x+y"); empty for no pairs.
std::string form_urlencode(const QueryPairs& pairs);
// The body as quoted in error texts: UTF-8 with replacement, at most 800 characters.
std::string quoted_body(std::string_view body);
// Blank after trimming Unicode white space.
bool is_blank(std::string_view text);

// A portal request to net::marketing_base_url() + path, with the Cookie header when given.
net::HttpRequest portal_request(std::string method, std::string_view path,
                                const std::optional<std::string>& cookie);

// Status outside 2xx: label + " returned HTTP " + status text + ": " + body; a body that is
// not JSON: label + " response is not valid JSON: " + error + "; body=" + body.
JsonResult read_marketing_json(const net::HttpResponse& response, std::string_view label);

[[nodiscard]] async::Task<JsonResult> marketing_api_get_json(AccountState& account,
                                                             std::string_view path,
                                                             QueryPairs query);
[[nodiscard]] async::Task<JsonResult> marketing_api_post_json(AccountState& account,
                                                              std::string_view path,
                                                              const nlohmann::json& body);

}  // namespace vv::account
