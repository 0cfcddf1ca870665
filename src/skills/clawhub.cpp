/*
 * Searches the ClawHub registry and installs one skill from it. Search builds a listing or search
 * address, fetches it under a 16 MiB cap and keeps only the entries that parse. Install tries the
 * skill's single SKILL.md endpoint first and falls back to the zip download only when that
 * endpoint answers outside 2xx. Every request goes through clawhub_get_with_retry and
 * fetch_with_retries with the skill User-Agent. The downloaded text or archive is handed to the
 * shared installers, and each fetch failure kind is turned into its own error text.
 */
#include "skills/clawhub.hpp"

#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "skills/install_command.hpp"
#include "skills/skill_download.hpp"
#include "skills/skill_fetch.hpp"
#include "skills/skill_installers.hpp"
#include "skills/skills_log.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"

namespace vv::skills {
namespace {

using Err = SkillsError;

// Cap on a search or listing body; failure_text names this number when a body goes over it.
constexpr uint64_t kMaxListingBytes = 16 * 1024 * 1024;
// Retry count given to every ClawHub request made in this file.
constexpr uint32_t kRetries = 3;

std::string base() {
  return std::string(kClawHubBaseUrl);
}

// A too-large body is reported by naming the cap; every other failure kind keeps its own text.
std::string failure_text(const FetchFailure& f, uint64_t cap) {
  if (f.kind == FetchFailure::Kind::kTooLarge) {
    return "response exceeds " + std::to_string(cap) + " bytes";
  }
  return f.text;
}

}  // namespace

async::Task<std::expected<net::HttpResponse, FetchFailure>> clawhub_get_with_retry(
    net::HttpClient& http, platform::Clock& clock, std::string url, uint32_t max_retries,
    std::chrono::milliseconds timeout, uint64_t body_cap) {
  // The address is copied into the request because the warning callback below also needs it.
  FetchRequest req{url, {{"User-Agent", std::string(kSkillUserAgent)}}, timeout, body_cap, {}};
  // The callback takes url and max_retries by value, so its log lines stay valid while the
  // coroutine is suspended between attempts. As shown, it only logs the status, the wait and the
  // attempt number.
  RetryPolicy policy{max_retries, true,
                     [url, max_retries](int status, std::chrono::milliseconds delay, uint32_t n) {
                       log::warn(kLogTarget, "ClawHub " + net::status_text(status) + " for '" +
                                                 url + "', retrying in " +
                                                 std::to_string(delay.count()) + "ms (attempt " +
                                                 std::to_string(n) + "/" +
                                                 std::to_string(max_retries) + ")");
                     }};
  auto getting = fetch_with_retries(http, clock, std::move(req), std::move(policy));
  co_return co_await std::move(getting);
}

async::Task<std::expected<MarketSearchReply, SkillsError>> clawhub_search(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string query, std::optional<uint32_t> limit) {
  // The limit is clamped to 50 and defaults to 20. For example, a limit of 120 becomes 50, and a
  // limit of 0 is passed on as limit=0.
  const uint32_t n = limit ? std::min<uint32_t>(*limit, 50) : 20;
  const std::string trimmed(utf8::trim_white_space(query));
  // A blank or whitespace-only query lists the registry sorted by stars. Any other query goes to
  // the search endpoint, trimmed and percent-encoded.
  const std::string url =
      trimmed.empty()
          ? base() + "/api/v1/skills?sort=stars&limit=" + std::to_string(n)
          : base() + "/api/v1/search?q=" + percent_encode(trimmed) + "&limit=" + std::to_string(n);
  log::info(kLogTarget, "ClawHub search: " + url);
  auto getting = clawhub_get_with_retry(*http, state->app_handle->clock(), url, kRetries,
                                        std::chrono::seconds(15), kMaxListingBytes);
  auto got = co_await std::move(getting);
  // Failures other than connect (a body over the cap or a failed body read) are reported as a
  // malformed response. This test must come before the next one, which gives the connectivity
  // message only to connect failures.
  if (!got && got.error().kind != FetchFailure::Kind::kConnect) {
    co_return std::unexpected(
        Err{"ClawHub 响应格式异常：" + failure_text(got.error(), kMaxListingBytes)});
  }
  if (!got) {
    co_return std::unexpected(Err{"无法连接到 ClawHub（" + base() + "）：网络请求失败：" +
                                  got.error().text + "。请检查网络连接。"});
  }
  // Any status outside 2xx, including a 429 still present after the retries, becomes an error that
  // carries the status and a snippet of the body.
  if (got->status < 200 || got->status >= 300) {
    co_return std::unexpected(Err{"ClawHub 返回错误 HTTP " + net::status_text(got->status) +
                                  (got->status == 429 ? "（请求过于频繁，请稍后再试）" : "") +
                                  "：" + net::body_snippet(got->body, 300)});
  }
  // Text that is not JSON is an error. JSON that is not an object, or has no array under the
  // expected key, just gives an empty list.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(got->body);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(Err{std::string("ClawHub 响应格式异常：") + e.what()});
  }
  MarketSearchReply reply;
  // The reply echoes the query as it was given, before trimming.
  reply.query = query;
  // Listing answers keep their entries under "items" and search answers under "results". Each kind
  // is read with its own entry parser, and entries the parser rejects are dropped without an
  // error.
  const char* key = trimmed.empty() ? "items" : "results";
  if (doc.is_object()) {
    if (auto list = doc.find(key); list != doc.end() && list->is_array()) {
      for (const auto& e : *list) {
        auto item = trimmed.empty() ? clawhub_listing_entry(e) : clawhub_search_entry(e);
        if (item) reply.items.push_back(std::move(*item));
      }
    }
  }
  // total counts only the entries that were kept.
  reply.total = reply.items.size();
  co_return reply;
}

async::Task<std::expected<SkillInfo, SkillsError>> clawhub_install(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http, std::string slug,
    std::optional<std::string> version) {
  // The slug is checked before it is used in any address.
  if (!is_valid_market_slug(slug))
    co_return std::unexpected(Err{"无效的技能 slug：'" + slug + "'"});
  // A blank version, or "latest" or "null" after trimming, means no version parameter is sent.
  std::string v(version ? utf8::trim_white_space(*version) : "");
  if (v == "latest" || v == "null") v.clear();
  // version_part begins with '&' because both addresses that use it already carry a query string.
  const std::string encoded = percent_encode(slug);
  const std::string version_part = v.empty() ? "" : "&version=" + percent_encode(v);
  // The skill's page address is what gets recorded as its source, not the download address.
  const std::string source_url = base() + "/skills/" + encoded;
  platform::Clock& clock = state->app_handle->clock();
  const std::string file_url =
      base() + "/api/v1/skills/" + encoded + "/file?path=SKILL.md" + version_part;
  log::info(kLogTarget, "ClawHub install: fetching SKILL.md for '" + slug + "' from " + file_url);
  // The SKILL.md fetch uses a 30 s timeout and the SKILL.md size cap.
  auto getting = clawhub_get_with_retry(*http, clock, file_url, kRetries, std::chrono::seconds(30),
                                        kMaxSkillMdDownloadBytes);
  auto file = co_await std::move(getting);
  // A failure other than connect on the SKILL.md fetch ends the install. Only a non-2xx status
  // leads on to the zip fallback.
  if (!file && file.error().kind != FetchFailure::Kind::kConnect) {
    co_return std::unexpected(
        Err{"读取 SKILL.md 失败：" + failure_text(file.error(), kMaxSkillMdDownloadBytes)});
  }
  if (!file) co_return std::unexpected(Err{"下载失败：网络请求失败：" + file.error().text});
  // On a 2xx answer the body is installed as SKILL.md content with the source "clawhub", and the
  // zip is never requested.
  if (file->status >= 200 && file->status < 300) {
    std::string source = "clawhub";
    auto install =
        install_skill_md_content(*state, std::move(file->body), source_url, std::move(source));
    co_return co_await std::move(install);
  }
  // Any non-2xx answer from the file endpoint, for example a 404, leads to the zip download for
  // the same slug and version.
  const std::string zip_url = base() + "/api/v1/download?slug=" + encoded + version_part;
  log::info(kLogTarget, "ClawHub: file endpoint returned " + net::status_text(file->status) +
                            ", trying zip: " + zip_url);
  auto zipping = clawhub_get_with_retry(*http, clock, zip_url, kRetries, std::chrono::seconds(30),
                                        kMaxSkillZipBytes);
  auto zip = co_await std::move(zipping);
  if (!zip) {
    // Unlike the SKILL.md step, each failure kind here gets its own text; a connect failure falls
    // through to the network message.
    switch (zip.error().kind) {
      case FetchFailure::Kind::kTooLarge:
        co_return std::unexpected(Err{"Skill ZIP exceeds download size limit"});
      case FetchFailure::Kind::kBody:
        co_return std::unexpected(Err{"Failed to read response: " + zip.error().text});
      case FetchFailure::Kind::kConnect:
        break;
    }
    co_return std::unexpected(Err{"Zip 下载失败：网络请求失败：" + zip.error().text});
  }
  // A 429 answer gets a rate-limit message instead of its status.
  if (zip->status < 200 || zip->status >= 300) {
    co_return std::unexpected(Err{"ClawHub：技能 '" + slug + "' 安装失败（" +
                                  (zip->status == 429 ? std::string("请求过于频繁，请稍后再试")
                                                      : "HTTP " + net::status_text(zip->status)) +
                                  "）"});
  }
  // The archive goes to the shared archive installer with the source "clawhub" and the skill's
  // page address.
  ArchiveInstall input{std::move(zip->body), "clawhub", source_url, std::nullopt, ""};
  auto install = install_skill_archive(*state, std::move(input));
  co_return co_await std::move(install);
}

}  // namespace vv::skills
