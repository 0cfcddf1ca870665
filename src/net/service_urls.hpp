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

namespace vv::net {

inline constexpr std::string_view kApiHost = "api.velmora.ai";
inline constexpr std::string_view kPortalHost = "portal.velmora.ai";
inline constexpr std::string_view kMarketHost = "market.velmora.ai";
inline constexpr std::string_view kWebHost = "www.velmora.ai";
// A documentation-range address stands for the retired numeric endpoint.
inline constexpr std::string_view kLegacyNumericHost = "203.0.113.77";

// The portal's default base address: https, the portal host, no port, no trailing "/".
inline constexpr std::string_view kDefaultPortalBaseUrl = "https://portal.velmora.ai";
// The asset library server: a fixed origin, not configurable.
inline constexpr std::string_view kLibraryBaseUrl = "https://library.velmora.ai:8443";
// The asset store's media server: the only host a transfer origin may name for uploads.
inline constexpr std::string_view kDirectUploadHost = "media.velmora.ai";

std::string canonicalize_service_url(std::string_view url);

// The portal base URL without trailing "/": TORMALIND_MARKETING_URL (trimmed, canonicalised)
// when set and not empty, else the default. Read afresh at every call.
std::string marketing_base_url();

}  // namespace vv::net
