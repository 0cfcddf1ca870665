// Base addresses of the maker's own web services and their one canonicalisation.
//
// The maker's API, portal and market run on hosts of one domain; older settings and
// environments may still name them by a legacy numeric address, the web host with the legacy
// portal (8090) or market (8787) port, the API host with port 13001, or plain http.
// `canonicalize_service_url` rewrites those forms to https on the current host without a port
// and returns every other text unchanged, byte for byte. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vv::account {

inline constexpr std::string_view kApiHost = "api.velmora.ai";
inline constexpr std::string_view kPortalHost = "portal.velmora.ai";
inline constexpr std::string_view kMarketHost = "market.velmora.ai";
inline constexpr std::string_view kWebHost = "www.velmora.ai";
// A documentation-range address stands for the retired numeric endpoint.
inline constexpr std::string_view kLegacyNumericHost = "203.0.113.77";

std::string canonicalize_service_url(std::string_view url);

}  // namespace vv::account
