/*
 * Loads libcurl's function table and runs curl_global_init once, keeping either the table or the
 * failure text; load_curl hands every caller that one cached result.
 */
#include "net/curl_api.hpp"

#include "platform/shared_library.hpp"

namespace vv::net {
namespace {

VV_DEFINE_LIBRARY_LOADER(load_curl_functions, CurlApi, VV_CURL_FUNCTIONS, "libcurl.so.4", "curl_")

std::expected<const CurlApi*, std::string> start_curl() {
  const auto& loaded = load_curl_functions();
  if (!loaded) return loaded;
  if (CURLcode rc = (*loaded)->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return std::unexpected(std::string("curl_global_init failed: ") + (*loaded)->easy_strerror(rc));
  }
  return *loaded;
}

}  // namespace

const std::expected<const CurlApi*, std::string>& load_curl() {
  // Initialised on the first call only; a failure is kept too, so later calls never retry.
  static const std::expected<const CurlApi*, std::string> started = start_curl();
  return started;
}

}  // namespace vv::net
