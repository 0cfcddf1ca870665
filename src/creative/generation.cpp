/*
 * Builds, sends and reads requests to the generation service. melvik_generate copies the settings
 * under their lock, turns the caller's request into a service body with build_generation_body,
 * posts it to /responses and normalizes the answer under the returned task id. melvik_query_task
 * picks the polling URL from the task id and kind. Both go through send_generation, which adds the
 * bearer key from the settings and reads any 2xx body as JSON. Everything after the copy works on
 * that settings snapshot.
 */
#include "creative/generation.hpp"

#include <algorithm>

#include "creative/creative_jobs.hpp"
#include "creative/melvik_prompt_request.hpp"
#include "creative/melvik_responses.hpp"
#include "util/utf8.hpp"

namespace vv::creative {
namespace {

// The longest prefix whose UTF-16 length is at most `units`.
std::string utf16_prefix(std::string_view text, std::size_t units) {
  // Invalid UTF-8 is repaired first. If splitting into scalars still fails, the prefix is empty.
  const auto chars = utf8::scalars_of(utf8::to_valid(text)).value_or(std::u32string());
  std::string out;
  std::size_t used = 0;
  for (char32_t c : chars) {
    // Scalars above U+FFFF take a surrogate pair, two units. With units 3, "a" followed by two
    // such scalars keeps "a" and one of them (1 + 2); the second would need 5.
    const std::size_t need = c > 0xFFFF ? 2 : 1;
    // Stops at the first scalar that does not fit, so a pair is never split.
    if (used + need > units) break;
    used += need;
    utf8::append_scalar(out, c);
  }
  return out;
}

// Width or height: a non-negative integer, else 1024.
uint64_t dimension(const nlohmann::json& request, std::string_view key) {
  if (!request.is_object()) return 1024;
  auto it = request.find(key);
  if (it == request.end()) return 1024;
  // Unsigned integers and non-negative signed integers are taken as they are. Floats, strings,
  // negatives and null fall back to 1024. A value of 0 passes here and is rejected by the caller.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
  return 1024;
}

async::Task<CreativeResult<nlohmann::json>> send_generation(net::HttpClient& http,
                                                            net::HttpRequest request,
                                                            const store::Settings& settings) {
  // A missing key fails before any request is sent.
  auto key = generation_api_key(settings);
  if (!key) co_return std::unexpected(std::move(key.error()));
  request.headers.emplace_back("Authorization", "Bearer " + *key);
  auto sending = http.send(std::move(request));
  auto answer = co_await std::move(sending);
  // A transport error keeps only its text. Status and JSON parse failures come from
  // read_generation_json.
  if (!answer) co_return err_text(answer.error().text());
  co_return read_generation_json(*answer);
}

// The guard is released when this copy returns, so no network wait holds the settings lock.
async::Task<store::Settings> copy_settings(state::AppState& state) {
  auto guard = co_await state.settings->lock();
  co_return *guard;
}

}  // namespace

// Every generation request carries the same connect and total timeouts.
net::HttpRequest generation_request(std::string method, std::string url) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = kGenerationConnectTimeout;
  request.total_timeout = kGenerationTotalTimeout;
  return request;
}

// Surrounding whitespace is trimmed, so a key of only spaces counts as unset.
CreativeResult<std::string> generation_api_key(const store::Settings& settings) {
  std::string key = trim_text(settings.velmora_api_key);
  if (key.empty()) return err_text("请先在设置中配置 Velmora API Key");
  return key;
}

CreativeResult<nlohmann::json> read_generation_json(const net::HttpResponse& answer) {
  // The body is repaired to valid UTF-8 first; both the error text and the parser see the repaired
  // body.
  const std::string body = utf8::to_valid(answer.body);
  // Any status outside 200 to 299 fails, quoting the status text and the whole body.
  if (answer.status < 200 || answer.status > 299) {
    return err_text("Velmora 请求失败（" + net::status_text(answer.status) + "）：" + body);
  }
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return err_text(std::string("Velmora 响应解析失败：") + e.what());
  }
}

// kind is written as soon as the request names one, even if a later check fails. melvik_generate
// uses it only on success.
CreativeResult<nlohmann::json> build_generation_body(const store::Settings& settings,
                                                     const nlohmann::json& request,
                                                     std::string& kind) {
  auto kind_field = string_field(request, "kind");
  if (!kind_field) return err_text("缺少生成任务类型");
  kind = *kind_field;
  // Only image, music and video map to a model setting; any other kind fails.
  const std::string* model_setting = kind == "image"   ? &settings.melvik_image_model
                                     : kind == "music" ? &settings.melvik_music_model
                                     : kind == "video" ? &settings.melvik_video_model
                                                       : nullptr;
  if (!model_setting) return err_text("暂不支持该创作类型");
  const std::string model = trim_text(*model_setting);
  if (model.empty()) return err_text("请先在设置中选择 Melvik " + kind + " 模型");
  auto prompt = string_field(request, "prompt");
  if (!prompt) return err_text("请填写生成提示词");

  nlohmann::json body = {{"model", model}, {"input", *prompt}, {"background", true}};
  if (kind == "image") {
    nlohmann::json references = nlohmann::json::array();
    if (request.is_object()) {
      auto it = request.find("referenceUrls");
      if (it != request.end() && it->is_array()) references = *it;
    }
    // Image mode needs at least one reference. Up to four are allowed, each a string that
    // normalize_media_url accepts, and the list is sent as given rather than normalized.
    if (string_field(request, "mode") == "image" && references.empty()) {
      return err_text("参考图已失效，请重新添加参考图后生成");
    }
    constexpr std::string_view kBadReferences = "参考图地址无效，最多可使用 4 张参考图";
    if (references.size() > 4) return err_text(std::string(kBadReferences));
    for (const nlohmann::json& reference : references) {
      if (!reference.is_string() || !normalize_media_url(reference.get<std::string>())) {
        return err_text(std::string(kBadReferences));
      }
    }
    body["images"] = std::move(references);
    const uint64_t width = dimension(request, "outputWidth");
    const uint64_t height = dimension(request, "outputHeight");
    // Each side must be 1..8192. With both absent the size is 1024x1024; outputHeight 0 fails.
    if (width == 0 || width > 8192 || height == 0 || height > 8192) {
      return err_text("图片尺寸须在 1 至 8192 像素之间");
    }
    body["size"] = std::to_string(width) + "x" + std::to_string(height);
  } else if (kind == "music") {
    // Music is always sent as instrumental in custom mode with fixed values. Tags default to the
    // prompt and are cut to 900 UTF-16 units.
    body["mvVersion"] = "chirp-v5-5";
    body["makeInstrumental"] = true;
    body["title"] = string_field(request, "title").value_or("Melvik Music");
    body["tags"] = utf16_prefix(string_field(request, "tags").value_or(*prompt), 900);
    body["customMode"] = true;
    body["inputType"] = "20";
    body["prompt"] = "[Instrumental]";
  }
  // duration is copied as given for every kind, with no type check.
  if (request.is_object()) {
    auto it = request.find("duration");
    if (it != request.end()) body["duration"] = *it;
  }
  return body;
}

async::Task<CreativeResult<nlohmann::json>> query_generation_task(net::HttpClient& http,
                                                                  std::string task_id,
                                                                  std::string kind,
                                                                  store::Settings settings) {
  // The kind must be one of kGenerationKinds before any URL is built.
  if (std::ranges::find(kGenerationKinds, kind) == std::end(kGenerationKinds)) {
    co_return err_text("不支持的任务类型");
  }
  const std::string encoded = encode_path_segment(task_id);
  std::string url;
  // An id starting with "resp_" is polled at /responses whatever its kind. Otherwise music and
  // video have their own paths, and any other kind cannot be polled.
  if (task_id.size() >= 5 && task_id.starts_with("resp_")) {
    url = std::string(kGenerationApiBase) + "/responses/" + encoded;
  } else if (kind == "music") {
    url = std::string(kGenerationApiOrigin) + "/suno/fetch/" + encoded;
  } else if (kind == "video") {
    url = std::string(kGenerationApiBase) + "/videos/" + encoded;
  } else {
    co_return err_text("旧图片任务没有可查询的异步 ID，请查看已有成品");
  }
  auto sending = send_generation(http, generation_request("GET", std::move(url)), settings);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return normalize_task_response(*answer, kind, task_id);
}

async::Task<CreativeResult<nlohmann::json>> melvik_generate(std::shared_ptr<state::AppState> state,
                                                            std::shared_ptr<net::HttpClient> http,
                                                            nlohmann::json request) {
  auto copying = copy_settings(*state);
  const store::Settings settings = co_await std::move(copying);
  std::string kind;
  auto body = build_generation_body(settings, request, kind);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto post = generation_request("POST", std::string(kGenerationApiBase) + "/responses");
  post.headers.emplace_back("Content-Type", "application/json");
  // The replace error handler turns invalid UTF-8 in strings into replacement characters instead
  // of throwing.
  post.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto sending = send_generation(*http, std::move(post), settings);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto task_id = string_field(*answer, "id");
  // Without an id the task could not be queried later, so this fails even on a 2xx answer.
  if (!task_id) co_return err_text("渠道未返回任务 ID，无法追踪生成进度");
  co_return normalize_task_response(*answer, kind, *task_id);
}

async::Task<CreativeResult<nlohmann::json>> melvik_query_task(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string task_id, std::string kind) {
  auto copying = copy_settings(*state);
  store::Settings settings = co_await std::move(copying);
  auto querying =
      query_generation_task(*http, std::move(task_id), std::move(kind), std::move(settings));
  co_return co_await std::move(querying);
}

}  // namespace vv::creative
