/*
 * Lists a provider's models. fetch_provider_models resolves a base URL, either the given one or
 * one from the default table, and calls its "/models" endpoint with the key in a header. It hands
 * the parsed JSON to parse_model_list, which accepts several response shapes. parse_model_list
 * drops duplicates, labels and classifies each entry through classify_model_kind, and sorts by id.
 * Every error text names the provider and URL and passes through mask_secret.
 */
#include "settings/provider_models.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "net/service_urls.hpp"
#include "settings/vision_probe.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::settings {

// Registers ProviderModel's four fields under their own names for JSON conversion.
VV_JSON_SCHEMA(ProviderModel, "ProviderModel", json::field("id", &ProviderModel::id),
               json::field("label", &ProviderModel::label),
               json::field("owned_by", &ProviderModel::owned_by),
               json::field("kind", &ProviderModel::kind))

namespace {

// A provider with one name leaves the second key empty. default_models_base_url skips empty second
// keys, so an empty provider string never matches a row.
struct DefaultBase {
  std::string_view keys[2];
  std::string_view url;
};

const DefaultBase kDefaultBases[] = {
    {{"qwen", "tongyi"}, "https://dashscope.aliyuncs.com/compatible-mode/v1"},
    {{"kimi", "moonshot"}, "https://api.moonshot.cn/v1"},
    {{"zhipu", ""}, "https://open.bigmodel.cn/api/paas/v4"},
    {{"openai", ""}, "https://api.openai.com/v1"},
    {{"minimax", ""}, "https://api.minimax.chat/v1"},
    {{"velmora", ""}, "https://api.velmora.ai/v1"},
    {{"deepseek", ""}, "https://api.deepseek.com/v1"},
    {{"anthropic", ""}, "https://api.anthropic.com/v1"},
    {{"siliconflow", ""}, "https://api.siliconflow.cn/v1"},
};

struct KindRule {
  std::vector<std::string_view> needles;
  std::string_view kind;
};

// Rules are tried in table order and the first substring hit wins. For example, "gpt-image-tts" is
// classified as "image", not "tts", and an id matching nothing is "chat".
const KindRule kKindRules[] = {
    {{"embedding", "bge-", "gte-", "nomic-embed", "mxbai-embed", "e5-"}, "embedding"},
    {{"gpt-image", "dall-e", "flux", "stable-diffusion", "sd-"}, "image"},
    {{"seedance", "sora", "vidu", "kling", "hailuo", "runway"}, "video"},
    {{"suno", "udio"}, "music"},
    {{"tts", "speech", "cosyvoice"}, "tts"},
};

// The first of `keys` present in the object.
const nlohmann::json* first_present(const nlohmann::json& object,
                                    std::initializer_list<std::string_view> keys) {
  // The order of the keys sets priority: for a label, "display_name" beats "label", which beats
  // "name".
  for (auto key : keys) {
    if (auto it = object.find(key); it != object.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string default_models_base_url(const std::string& provider_key) {
  for (const auto& d : kDefaultBases) {
    if (provider_key == d.keys[0] || (!d.keys[1].empty() && provider_key == d.keys[1])) {
      return std::string(d.url);
    }
  }
  return {};
}

std::string classify_model_kind(std::string_view id) {
  // Lower-casing first lets "BGE-Large" match the "bge-" needle.
  const std::string lower = utf8::ascii_lower(id);
  for (const auto& rule : kKindRules) {
    for (auto needle : rule.needles) {
      if (lower.find(needle) != std::string::npos) return std::string(rule.kind);
    }
  }
  return "chat";
}

std::vector<ProviderModel> parse_model_list(const nlohmann::json& response) {
  const nlohmann::json* list = nullptr;
  if (response.is_object()) {
    // "data" wins when both arrays exist. A "data" field that is not an array falls through to
    // "models".
    if (auto it = response.find("data"); it != response.end() && it->is_array()) {
      list = &*it;
    } else if (auto m = response.find("models"); m != response.end() && m->is_array()) {
      list = &*m;
    }
  } else if (response.is_array()) {
    // Any other shape, such as a string, a number or an object with neither array, leaves list
    // null and yields an empty result.
    list = &response;
  }
  std::vector<ProviderModel> out;
  if (list == nullptr) return out;
  for (const auto& element : *list) {
    ProviderModel m;
    if (element.is_object()) {
      const nlohmann::json* id = first_present(element, {"id", "name", "model"});
      // Only the first present key is used. {"id": 5, "name": "x"} is skipped rather than falling
      // back to "name".
      if (id == nullptr || !id->is_string()) continue;
      m.id = std::string(utf8::trim_white_space(id->get_ref<const std::string&>()));
    } else if (element.is_string()) {
      m.id = std::string(utf8::trim_white_space(element.get_ref<const std::string&>()));
    } else {
      continue;
    }
    // The first occurrence of an id keeps its label, owner and kind; later duplicates are dropped.
    // The scan is linear, so n entries cost O(n²) comparisons.
    if (m.id.empty() ||
        std::any_of(out.begin(), out.end(), [&](const ProviderModel& o) { return o.id == m.id; })) {
      continue;
    }
    m.label = m.id;
    m.kind = classify_model_kind(m.id);
    if (element.is_object()) {
      // The label is kept untrimmed once it is non-blank. A blank or missing label leaves the id
      // as the label.
      const nlohmann::json* label = first_present(element, {"display_name", "label", "name"});
      if (label && label->is_string() &&
          !utf8::trim_white_space(label->get_ref<const std::string&>()).empty()) {
        m.label = label->get<std::string>();
      }
      const nlohmann::json* owner = first_present(element, {"owned_by", "owner"});
      if (owner && owner->is_string()) m.owned_by = owner->get<std::string>();
      // A provider-given kind can only set "embedding". Values such as "image" are ignored, and
      // the kind derived from the id stays.
      const nlohmann::json* kind = first_present(element, {"kind", "type", "category"});
      if (kind && kind->is_string()) {
        const std::string k = utf8::ascii_lower(kind->get_ref<const std::string&>());
        if (k == "embedding" || k == "embeddings") m.kind = "embedding";
      }
    }
    out.push_back(std::move(m));
  }
  // Ids compare byte by byte, so upper-case ids sort before lower-case ones. Ids are unique by
  // now, so no ties arise.
  std::stable_sort(out.begin(), out.end(),
                   [](const ProviderModel& a, const ProviderModel& b) { return a.id < b.id; });
  return out;
}

[[nodiscard]] async::Task<std::expected<std::vector<ProviderModel>, SettingsError>>
fetch_provider_models(std::shared_ptr<net::HttpClient> http, std::string provider,
                      std::string api_key, std::optional<std::string> base_url) {
  // The key is trimmed and lower-cased. default_models_base_url and the header choice below both
  // compare against this form.
  const std::string key = utf8::to_lower(utf8::trim_white_space(provider));
  const std::string secret(utf8::trim_white_space(api_key));
  // A blank key is allowed only for "ollama", or for "custom" with a base URL mentioning localhost
  // or 127.0.0.1. Every other case fails before any request is made.
  if (secret.empty()) {
    const bool local_custom = key == "custom" && base_url &&
                              (base_url->find("localhost") != std::string::npos ||
                               base_url->find("127.0.0.1") != std::string::npos);
    if (key != "ollama" && !local_custom) {
      co_return std::unexpected(fail("API Key is required before fetching models"));
    }
  }
  std::string base;
  // A non-blank given base URL wins. Otherwise the default table is used, where "custom" and
  // "ollama" have no entry and so end in the error below.
  if (base_url && !utf8::trim_white_space(*base_url).empty()) {
    base = std::string(utf8::trim_white_space(*base_url));
  } else {
    base = default_models_base_url(key);
  }
  if (base.empty())
    co_return std::unexpected(fail("Base URL is required for custom model providers"));
  // Trailing slashes are stripped after canonicalizing, so ".../v1/" becomes ".../v1/models"
  // rather than ".../v1//models".
  base = net::canonicalize_service_url(base);
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + "/models";

  net::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  // The "anthropic" key sends the secret in x-api-key with a version header. Other providers send
  // a bearer header, and only when a key is given.
  if (key == "anthropic") {
    request.headers.emplace_back("x-api-key", secret);
    request.headers.emplace_back("anthropic-version", "2023-06-01");
  } else if (!secret.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + secret);
  }
  request.total_timeout = kModelListTimeout;

  auto response = co_await http->send(std::move(request));
  if (!response) {
    // The transport error text is masked, so the key never reaches the message.
    co_return std::unexpected(fail("failed to fetch model list (provider=" + key + ", url=" + url +
                                   "): " + mask_secret(response.error().text(), secret)));
  }
  const std::string text = utf8::to_valid(response->body);
  // The snippet is masked before net::body_snippet cuts it at 800. It is reused by both the status
  // error and the JSON error.
  const std::string snippet = net::body_snippet(mask_secret(text, secret), 800);
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(fail("model list request failed (provider=" + key +
                                   ", status=" + net::status_text(response->status) +
                                   ", url=" + url + "): " + snippet));
  }
  auto parsed = vv::json::from_text<nlohmann::json>(text);
  if (!parsed) {
    co_return std::unexpected(fail("model list response is not valid JSON (provider=" + key +
                                   ", url=" + url + "): " + parsed.error().to_string() +
                                   "; body=" + snippet));
  }
  auto models = parse_model_list(*parsed);
  // An empty list is reported as an error, so callers never receive a successful empty vector.
  if (models.empty()) {
    co_return std::unexpected(
        fail("provider returned no models (provider=" + key + ", url=" + url + ")"));
  }
  co_return models;
}

}  // namespace vv::settings
