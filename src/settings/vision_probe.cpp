/*
 * Sends the vision probe for a provider, model and key. The base URL is the given one or the
 * provider's default, and the body pairs a one-word prompt with the probe image. A transport
 * failure or a non-2xx status becomes an error text with the key masked out.
 */
#include "settings/vision_probe.hpp"

#include <nlohmann/json.hpp>

#include "net/service_urls.hpp"
#include "settings/probe_image.hpp"
#include "util/utf8.hpp"

namespace vv::settings {

std::string vision_default_base_url(const std::string& provider) {
  // Lower-cased so any casing of a name picks the same URL; a name matching neither of the first
  // two falls through to the last.
  const std::string p = utf8::to_lower(provider);
  if (p == "velmora") return "https://" + std::string(net::kApiHost) + "/v1";
  if (p == "deepseek") return "https://api.deepseek.com";
  return "https://api.openai.com/v1";
}

std::string mask_secret(std::string text, const std::string& secret) {
  if (utf8::trim_white_space(secret).empty()) return text;
  // The search resumes three bytes past each hit, just after the inserted "***", so the mask is
  // never searched again; "xabcabc" with secret "abc" becomes "x******".
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

async::Task<std::expected<void, std::string>> validate_vision_model(
    net::HttpClient& http, std::string provider, std::string api_key, std::string model,
    std::optional<std::string> base_url) {
  if (utf8::trim_white_space(api_key).empty()) co_return std::unexpected("API key is required");

  // A given base that is blank after trimming counts as absent.
  std::string base = base_url && !utf8::trim_white_space(*base_url).empty()
                         ? std::string(utf8::trim_white_space(*base_url))
                         : vision_default_base_url(provider);
  while (base.ends_with('/')) base.pop_back();
  base = net::canonicalize_service_url(base);
  const std::string endpoint = base.ends_with("/responses") ? base : base + "/responses";

  nlohmann::json body = {
      {"model", model},
      {"input",
       {{{"role", "user"},
         {"content",
          {{{"type", "input_text"}, {"text", "Describe this image in one word."}},
           {{"type", "input_image"}, {"image_url", vision_probe_data_url()}}}}}}},
      {"max_output_tokens", 16}};

  net::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
  // The replace handler substitutes invalid UTF-8, say in the model name, instead of throwing from
  // dump.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.connect_timeout = kVisionProbeConnectTimeout;
  request.total_timeout = kVisionProbeTimeout;

  auto response = co_await http.send(std::move(request));
  if (!response) {
    co_return std::unexpected("vision validation request failed: " +
                              mask_secret(response.error().text(), api_key));
  }
  if (response->status < 200 || response->status > 299) {
    // Masking runs over the whole body before it is shortened, so a key split by the cut is still
    // hidden.
    const std::string snippet = net::body_snippet(mask_secret(response->body, api_key), 800);
    co_return std::unexpected("Model '" + model + "' rejected Responses API image input (" +
                              net::status_text(response->status) + "): " + snippet);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace vv::settings
