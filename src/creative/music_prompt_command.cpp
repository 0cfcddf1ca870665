/*
 * Builds a music-prompt plan from a campaign brief. compose_music_prompt clips and checks the
 * brief and posts it to the portal's assist-context endpoint to get evidence cases. It then copies
 * the settings to choose the endpoint, model and key, and runs attempt, which builds the request,
 * sends it through send_melvik_prompt_request, reads the output text, then parses and finalizes
 * it. Only a parse or check failure leads to a second attempt carrying that failure as its note;
 * if that also fails, degraded_music_prompt fills a fixed template from the same input. The chosen
 * prompt is turned into JSON by music_prompt_to_value.
 */
#include "creative/music_prompt_command.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "account/portal_client.hpp"
#include "creative/http_exchange.hpp"
#include "creative/melvik_prompt_checks.hpp"
#include "creative/melvik_prompt_parse.hpp"
#include "creative/melvik_prompt_request.hpp"
#include "settings/provider_keys.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::creative {
namespace {

constexpr std::string_view kLogTarget = "ondrelle_tormalind_lib::melvik_prompt";
// Used for both the connect and the total timeout, so one provider call, including reading its
// body, is bounded by 40 seconds.
constexpr auto kAssistantTimeout = std::chrono::seconds(40);

// Gives JSON null when the text is absent or clips to nothing, so the portal gets null rather than
// an empty string.
nlohmann::json clipped_or_null(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return nullptr;
  std::string clipped = clip_chars(*text, n);
  if (clipped.empty()) return nullptr;
  return clipped;
}

// Unlike clipped_or_null, a present text that clips to empty stays an empty string rather than
// becoming absent.
std::optional<std::string> clipped_optional(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return std::nullopt;
  return clip_chars(*text, n);
}

// One attempt: send, read the answer text, parse and check. The error is the attempt's
// failure; `sent` tells whether the provider refused the request itself.
struct Attempt {
  // Set only when both parsing and finalize_melvik_prompt_result succeed.
  std::optional<MelvikMusicPrompt> result;
  // Holds the send, parse or check error text, and stays empty when the reply had no output text.
  std::string failure;
  // On the first attempt this makes compose_music_prompt return the failure at once, with no
  // repair.
  bool send_failed = false;
  // The reply was JSON, but read_response_output_text found no text in it.
  bool no_text = false;
};

// The early returns mean at most one of send_failed, no_text and result is set, and callers test
// them in that order.
async::Task<Attempt> attempt(net::HttpClient& client, const std::string& url,
                             const std::string& key, const std::string& model,
                             const MelvikPromptInput& input,
                             const std::optional<std::string>& repair_note) {
  Attempt out;
  nlohmann::json body = build_melvik_prompt_request(model, input, repair_note);
  auto sending = send_melvik_prompt_request(client, url, key, std::move(body));
  auto reply = co_await std::move(sending);
  if (!reply) {
    out.send_failed = true;
    out.failure = std::move(reply.error());
    co_return out;
  }
  auto text = read_response_output_text(*reply);
  if (!text) {
    out.no_text = true;
    co_return out;
  }
  auto raw = parse_melvik_prompt_result(*text);
  if (!raw) {
    out.failure = std::move(raw.error());
    co_return out;
  }
  // The checks see the original input and model as well as the parsed fields.
  auto checked = finalize_melvik_prompt_result(input, *raw, model);
  if (!checked) {
    out.failure = std::move(checked.error());
    co_return out;
  }
  out.result = std::move(*checked);
  co_return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> clip_music_detail_pair(std::string_view key,
                                                                          std::string_view value) {
  std::string k = clip_chars(key, 48);
  std::string v = clip_chars(value, 240);
  // Drops a pair when either side clips to empty, so the caller's map never holds an empty key or
  // value.
  if (k.empty() || v.empty()) return std::nullopt;
  return std::pair{std::move(k), std::move(v)};
}

async::Task<std::expected<nlohmann::json, std::string>> send_melvik_prompt_request(
    net::HttpClient& client, std::string url, std::string api_key, nlohmann::json body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + api_key);
  request.headers.emplace_back("Content-Type", "application/json");
  // The replace error handler makes dump substitute invalid UTF-8 instead of throwing.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.connect_timeout = kAssistantTimeout;
  request.total_timeout = kAssistantTimeout;
  auto sending = exchange(client, std::move(request));
  auto reply = co_await std::move(sending);
  // A missing HTTP reply gets its own prefix, distinct from the status and JSON errors below.
  if (!reply) co_return std::unexpected("Melvik 提示词助手请求失败：" + reply.error().text());
  // The body is made valid UTF-8 before it is used for either the error snippet or the JSON parse.
  const std::string text = utf8::to_valid(reply->body);
  // Any status outside 200–299 is an error carrying the status text and a body snippet bounded by
  // 600.
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected("Melvik 提示词助手返回 HTTP " + net::status_text(reply->status) +
                              ": " + net::body_snippet(text, 600));
  }
  // A 2xx body that is not JSON becomes the third error kind, with the parser's message appended.
  try {
    co_return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(std::string("Melvik 提示词助手返回了无效 JSON：") + e.what());
  }
}

MelvikMusicPrompt degraded_music_prompt(const MelvikPromptInput& input, std::string_view model,
                                        std::string_view first_error,
                                        std::string_view repair_error) {
  // Both failure texts are compacted into the template's one warning, so the reason for the
  // downgrade stays visible.
  const std::string warning = "模型结构化输出异常，已使用可编辑模板降级：首次 " +
                              compact_for_log(first_error) + "；修复请求 " +
                              compact_for_log(repair_error);
  // Tempo defaults to 76 when no usable bpm was given; compose_music_prompt sets requested_bpm
  // only within 40–220.
  const uint32_t tempo = input.requested_bpm.value_or(76);
  const std::string style =
      text_or_default(input.desired_style, "neo-classical luxury instrumental");
  const std::string watch = text_or_default(input.watch_style, "refined watch details");
  MelvikMusicPrompt out;
  out.prompt = "Instrumental only, " + style + ", premium luxury watch campaign for " +
               input.brand + " " + input.watch_collection + ", " + watch + ", " +
               std::to_string(tempo) +
               " BPM, grand piano, harp, subtle strings, elegant restrained emotional arc, clean "
               "advertising mix, no vocals, no spoken words";
  out.analysis_zh =
      "模型结果未通过完整结构校验，已根据已选业务信息和知识案例生成可编辑的保守模板。";
  out.genre = {style};
  out.mood = {"克制", "高级"};
  out.instruments = {"钢琴", "竖琴", "弦乐"};
  // 64-bit arithmetic: a tempo near either end must not wrap.
  out.bpm.min = uint32_t(std::max<int64_t>(int64_t(tempo) - 6, 40));
  out.bpm.max = uint32_t(std::min<int64_t>(int64_t(tempo) + 6, 220));
  // With the ±6 range clamped to 40–220 above, 76 gives 70–82, 42 gives 40–48 and 218 gives
  // 212–220.
  out.bpm.recommended = tempo;
  out.duration_seconds = input.duration_seconds;
  out.prompt_zh =
      "纯音乐、奢华腕表广告配乐，以钢琴、竖琴和克制弦乐建立优雅递进，不使用人声或口白。";
  out.negative_tags = {"vocals", "speech", "humming"};
  // Keeps at most the first three evidence cases and records their ids in the same order.
  const std::size_t n = std::min<std::size_t>(3, input.evidence_cases.size());
  out.evidence_cases.assign(input.evidence_cases.begin(), input.evidence_cases.begin() + n);
  for (const auto& c : out.evidence_cases) out.evidence_case_ids.push_back(c.id);
  // The fixed low confidence and the degraded flag mark this result as the template.
  out.confidence = 0.45;
  out.warnings = {warning};
  out.model = std::string(model);
  out.degraded = true;
  return out;
}

async::Task<CreativeResult<nlohmann::json>> compose_music_prompt(
    std::shared_ptr<account::AccountState> account, std::shared_ptr<state::AppState> state,
    std::shared_ptr<net::HttpClient> http, MarketingCreativeMusicPromptRequest request) {
  // Required fields are clipped before the emptiness check, so one that clips to empty is rejected
  // like a missing one.
  const std::string business_line = clip_chars(request.business_line, 80);
  const std::string brand = clip_chars(request.brand, 80);
  const std::string collection = clip_chars(request.watch_collection, 100);
  if (business_line.empty() || brand.empty() || collection.empty()) {
    co_return err_text("业务线、品牌和腕表系列不能为空");
  }
  // Forces duration into 10–360 seconds: 5 becomes 10, and 400 becomes 360.
  const uint32_t duration = std::clamp<uint32_t>(request.duration, 10, 360);
  std::map<std::string, std::string> details;
  for (const auto& [key, value] : request.details) {  // ascending key order: later wins
    if (auto pair = clip_music_detail_pair(key, value)) details[pair->first] = pair->second;
  }

  // Optional fields are sent as null, not omitted, when they are absent or empty.
  const nlohmann::json context_body = {
      {"businessLine", business_line},
      {"brand", brand},
      {"collection", collection},
      {"model", clipped_or_null(request.model, 120)},
      {"theme", clipped_or_null(request.theme, 180)},
      {"watchStyle", clipped_or_null(request.watch_style, 80)},
      {"desiredStyle", clipped_or_null(request.desired_style, 120)},
      {"details", nlohmann::json(details)},
  };
  auto posting = account::marketing_api_post_json(*account, "/api/creative/music/assist-context",
                                                  context_body);
  auto context = co_await std::move(posting);
  // A portal failure ends the command with its text, before any provider call.
  if (!context) co_return err_text(context.error().text());

  // Evidence cases are all or nothing: one element that read_evidence_case rejects empties the
  // list, and a missing or non-array field leaves it empty.
  std::vector<MelvikEvidenceCase> cases;
  if (context->is_object()) {
    auto it = context->find("evidenceCases");
    if (it != context->end() && it->is_array()) {
      for (const auto& element : *it) {
        auto c = read_evidence_case(element);
        if (!c) {
          cases.clear();
          break;
        }
        cases.push_back(std::move(*c));
      }
    }
  }

  // Settings are copied under the lock, and the guard is released when the block ends, so no
  // network call holds the settings lock.
  store::Settings settings;
  {
    auto guard = co_await state->settings->lock();
    settings = *guard;
  }
  const std::string provider = normalize_provider_id(settings.provider);
  // The endpoint is chosen from the raw provider setting, and an endpoint error ends the command.
  auto endpoint = melvik_prompt_endpoint(settings.provider);
  if (!endpoint) co_return err_text(endpoint.error());
  const std::string model = trim_text(settings.model);
  // The key belongs to the provider that chose the endpoint: look it up by the same id.
  store::Settings keyed = settings;
  keyed.provider = provider;
  const std::string key = trim_text(settings::provider_api_key(keyed));
  // Model and key were trimmed, so values made only of whitespace count as unset.
  if (model.empty() || key.empty()) {
    co_return err_text("请先在设置中配置当前提供商的默认模型与 API 密钥，再使用 Melvik 提示词助手");
  }
  if (!http) co_return err_text("无法创建 Melvik 提示词助手客户端：no HTTP client");

  MelvikPromptInput input;
  input.business_line = business_line;
  input.brand = brand;
  input.watch_collection = collection;
  // Details become "key: value" lines in the map's ascending key order.
  for (const auto& [key_text, value] : details)
    input.campaign_context.push_back(key_text + ": " + value);
  input.evidence_cases = std::move(cases);
  input.watch_style = clipped_optional(request.watch_style, 80);
  input.desired_style = clipped_optional(request.desired_style, 120);
  // A bpm outside 40–220 is dropped, not clamped; for example, 30 leaves requested_bpm unset, so
  // the template would use 76.
  if (request.bpm && *request.bpm >= 40 && *request.bpm <= 220) input.requested_bpm = request.bpm;
  input.duration_seconds = duration;

  const std::optional<std::string> no_note;
  auto first_run = attempt(*http, *endpoint, key, model, input, no_note);
  Attempt first = co_await std::move(first_run);
  // A send failure or a missing text on the first attempt ends the command; only parse or check
  // failures get a repair attempt.
  if (first.send_failed) co_return err_text(first.failure);
  if (first.no_text) co_return err_text("Melvik 提示词助手没有返回文本内容");
  std::optional<MelvikMusicPrompt> result = std::move(first.result);
  if (!result) {
    // The first failure text becomes the note sent with the repair request.
    const std::optional<std::string> note = first.failure;
    auto repair_run = attempt(*http, *endpoint, key, model, input, note);
    Attempt repair = co_await std::move(repair_run);
    // A repair send failure is not returned as an error; its text reaches the template's warning
    // just as this one does.
    if (repair.no_text) repair.failure = "修复请求没有返回文本内容";
    result = std::move(repair.result);
    if (!result) {
      log::warn(kLogTarget, "Melvik music prompt remained degraded after structured-output repair",
                {{"provider", provider},
                 {"model", model},
                 {"first_error", compact_for_log(first.failure)},
                 {"repair_error", compact_for_log(repair.failure)}});
      // The template is returned as a normal result, not as an error.
      result = degraded_music_prompt(input, model, first.failure, repair.failure);
    }
  }
  try {
    // Serialization can throw, and the exception text becomes the command's error.
    co_return music_prompt_to_value(*result);
  } catch (const std::exception& e) {
    co_return err_text(std::string("提示词助手结果序列化失败：") + e.what());
  }
}

}  // namespace vv::creative
