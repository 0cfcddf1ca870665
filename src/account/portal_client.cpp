/*
 * Builds and sends requests to the marketing portal and turns their answers into JSON or an
 * AccountError. portal_request sets the address, user agent, timeouts and redirect rule. send_json
 * adds the session cookie, sends the request, and hands the answer's headers to the session under
 * the generation it read. Only after that does read_marketing_json check the status and parse the
 * body. The GET and POST helpers differ only in whether they put a query in the URL or a JSON body
 * in the request.
 */
#include "account/portal_client.hpp"

#include <chrono>

#include "net/service_urls.hpp"
#include "util/utf8.hpp"

namespace vv::account {
namespace {

constexpr auto kPortalTimeout = std::chrono::seconds(30);

// These bytes are kept as they are in a form component; every other byte except the space is
// percent-encoded, so '~' becomes %7E.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

// Encodes byte by byte, so multi-byte UTF-8 is escaped one byte at a time. For example, "é" (C3
// A9) gives "%C3%A9": c >> 4 picks 'C' and c & 15 picks '3'. "x y" gives "x+y".
void append_form_component(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string form_urlencode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The separator goes before every pair but the first. A first pair with an empty name and
    // value still leaves "=", so later pairs are still separated.
    if (!out.empty()) out += '&';
    append_form_component(out, name);
    out += '=';
    append_form_component(out, value);
  }
  return out;
}

std::string quoted_body(std::string_view body) {
  return net::body_snippet(body, kBodyQuoteLimit);
}

bool is_blank(std::string_view text) {
  return utf8::trim_white_space(utf8::to_valid(text)).empty();
}

net::HttpRequest portal_request(std::string method, std::string_view path,
                                const std::optional<std::string>& cookie) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = net::marketing_base_url() + std::string(path);
  request.headers.emplace_back("User-Agent", std::string(kPortalUserAgent));
  if (cookie) request.headers.emplace_back("Cookie", *cookie);
  request.connect_timeout = kPortalTimeout;
  request.total_timeout = kPortalTimeout;
  request.follow_redirects = true;
  return request;
}

JsonResult read_marketing_json(const net::HttpResponse& response, std::string_view label) {
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(
        account_error(AccountErrorCode::kBadStatus, std::string(label) + " returned HTTP " +
                                                        net::status_text(response.status) + ": " +
                                                        quoted_body(response.body)));
  }
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(account_error(std::string(label) + " response is not valid JSON: " +
                                         e.what() + "; body=" + quoted_body(response.body)));
  }
}

namespace {

[[nodiscard]] async::Task<JsonResult> send_json(AccountState& account, net::HttpRequest request) {
  // The generation read here is the one the answer's cookies are stored under. A failed send
  // returns before storing, so nothing is stored for it.
  auto snapshot = co_await account.session.ensure();
  if (snapshot.cookie) request.headers.emplace_back("Cookie", *snapshot.cookie);
  auto response = co_await account.http->send(std::move(request));
  if (!response) {
    co_return std::unexpected(
        account_error("Marketing request failed: " + response.error().text()));
  }
  // Storing comes before the status check, so cookies from a non-2xx answer are kept as well.
  auto stored = co_await account.session.store(response->headers, snapshot.generation);
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return read_marketing_json(*response, "Marketing API");
}

}  // namespace

async::Task<JsonResult> marketing_api_get_json(AccountState& account, std::string_view path,
                                               QueryPairs query) {
  std::string full(path);
  // With path "/x" and {{"a","1"},{"b","x y"}}, the URL path becomes "/x?a=1&b=x+y". An empty
  // query adds no "?".
  if (!query.empty()) full += "?" + form_urlencode(query);
  co_return co_await send_json(account, portal_request("GET", full, std::nullopt));
}

async::Task<JsonResult> marketing_api_post_json(AccountState& account, std::string_view path,
                                                const nlohmann::json& body) {
  auto request = portal_request("POST", path, std::nullopt);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  co_return co_await send_json(account, std::move(request));
}

}  // namespace vv::account
