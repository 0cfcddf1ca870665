#include "net/curl_api.hpp"

#include "platform/shared_library.hpp"

namespace vv::net {
namespace {

constexpr const char* kSoname = "libcurl.so.4";

std::expected<const CurlApi*, std::string> open_curl() {
  static CurlApi api;
  auto handle = platform::open_shared_library(kSoname);
  if (!handle) return std::unexpected(std::move(handle.error()));
  VV_BIND_FUNCTIONS(VV_CURL_FUNCTIONS, api, *handle, kSoname, "curl_");
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return std::unexpected(std::string("curl_global_init failed: ") + api.easy_strerror(rc));
  }
  return &api;
}

}  // namespace

const std::expected<const CurlApi*, std::string>& load_curl() {
  static const std::expected<const CurlApi*, std::string> loaded = open_curl();
  return loaded;
}

}  // namespace vv::net
