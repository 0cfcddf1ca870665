// The preview scheme's handler: read-only serving of previewed pages and the files beside
// them under the grants of preview_grants.hpp.
//
// A request names a grant id and a path relative to the grant's root. The handler checks the
// grant, confines the path to the root (and to the grant's one file where it has one), opens
// the file without following any link below the root, and answers its bytes (whole or one
// byte range) with a content security policy that keeps the page off the network unless the
// grant allows it. Every outcome is a response; the handler never throws for a request. It
// reads the file on the calling thread (at most 64 MiB) and holds the store's lock only for
// the look-up. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/preview_grants.hpp"

namespace vv::chat {

inline constexpr std::string_view kStrictPreviewPolicy =
    "default-src 'none'; script-src 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; font-src 'self' data:; media-src 'self' data:; connect-src 'none'; frame-src "
    "'none'; object-src 'none'; base-uri 'none'; form-action 'none'; sandbox";
inline constexpr std::string_view kNetworkPreviewPolicy =
    "default-src 'none'; script-src 'self' 'unsafe-inline' https: http:; style-src 'self' "
    "'unsafe-inline' https: http:; img-src 'self' data: blob: https: http:; font-src 'self' "
    "data: https: http:; media-src 'self' data: blob: https: http:; connect-src 'self' https: "
    "http: wss: ws:; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

inline constexpr std::uint64_t kMaxPreviewFileBytes = 64ull << 20;

struct PreviewRequest {
  std::string method;                // "GET", "HEAD", ...
  std::string target;                // the request target: path and optional query
  std::optional<std::string> range;  // the Range header, when present
};

struct PreviewResponse {
  int status = 200;
  // In the order they go out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body's length, or for HEAD the length GET would send.
  std::uint64_t content_length = 0;

  // The first header of that name (compared as given), when present.
  std::optional<std::string> header(std::string_view name) const;
};

// A response with the seven headers every preview response carries: the media type (for
// error statuses "text/plain"), the policy chosen by `allow_network`, and the fixed rest.
PreviewResponse preview_response(int status, std::string body, std::string_view media_type,
                                 bool allow_network);

// The media type a served file goes out with, by its extension.
std::string_view preview_mime_type(const std::filesystem::path& path);

PreviewResponse handle_preview_request(const PreviewGrantStore& store,
                                       const PreviewRequest& request);

}  // namespace vv::chat
