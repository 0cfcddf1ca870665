// The libcurl functions the HTTP client calls, loaded at the first request (see
// platform/shared_library.hpp): a start that sends nothing never maps libcurl and the two
// dozen libraries it needs.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace vv::net {

// clang-format off
#define VV_CURL_FUNCTIONS(X) \
  X(global_init) \
  X(easy_init) \
  X(easy_setopt) \
  X(easy_getinfo) \
  X(easy_perform) \
  X(easy_cleanup) \
  X(easy_reset) \
  X(easy_strerror) \
  X(free) \
  X(slist_append) \
  X(slist_free_all) \
  X(url) \
  X(url_set) \
  X(url_get) \
  X(url_cleanup)
// clang-format on

struct CurlApi {
#define VV_CURL_SLOT(name) decltype(&::curl_##name) name = nullptr;
  VV_CURL_FUNCTIONS(VV_CURL_SLOT)
#undef VV_CURL_SLOT
};

// The table, with curl_global_init already called; or why libcurl cannot be used. Loaded once.
[[nodiscard]] const std::expected<const CurlApi*, std::string>& load_curl();

// The table of a library `load_curl` has loaded.
[[nodiscard]] inline const CurlApi& curl() {
  return **load_curl();
}

// Frees a parsed URL handle through the loaded library.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};

}  // namespace vv::net
