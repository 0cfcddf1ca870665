// One request whose answer is taken apart the way the creative commands read it: a transport
// failure before the status line is an error; a failure while the body is being read leaves
// the status and headers and marks the body as unread. Callable from any runtime task.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "net/http_client.hpp"

namespace vv::creative {

struct Exchange {
  int status = 0;
  net::Headers headers;
  std::string body;                          // empty when the body could not be read
  std::optional<net::HttpError> body_error;  // why it could not

  std::optional<std::string> header(std::string_view name) const;
};

[[nodiscard]] async::Task<std::expected<Exchange, net::HttpError>> exchange(
    net::HttpClient& client, net::HttpRequest request);

}  // namespace vv::creative
