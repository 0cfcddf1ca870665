/*
 * Talks to the maker's skill market and reads ClawHub registry entries, and every path produces
 * `MarketSkill` records. Search fetches the whole catalogue through fetch_capped, filters it
 * locally by a substring of id, name, description and category, and cuts it to the limit. Install
 * validates the slug, then looks up the version the catalogue offers and the installed catalogue.
 * When the installed skill's recorded market version equals the offered one, it returns that
 * skill. Otherwise it downloads the archive, emitting progress events, and hands it to
 * install_skill_archive. Each request reads the base address and credentials from the environment
 * at call time.
 */
#include "skills/market.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "net/service_urls.hpp"
#include "skills/skill_catalogue.hpp"
#include "skills/skill_fetch.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_installers.hpp"
#include "skills/skills_log.hpp"
#include "util/base64.hpp"
#include "util/event_sink.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"

namespace vv::skills {

// clang-format off
VV_JSON_SCHEMA(MarketSkill, "MarketSkill",
    json::field("slug", &MarketSkill::slug),
    json::field("name", &MarketSkill::name),
    json::field("description", &MarketSkill::description),
    json::field("version", &MarketSkill::version),
    json::field("author", &MarketSkill::author),
    json::field("downloads", &MarketSkill::downloads),
    json::field("stars", &MarketSkill::stars),
    json::field("tags", &MarketSkill::tags),
    json::field("skill_url", &MarketSkill::skill_url),
    json::field("zip_url", &MarketSkill::zip_url),
    json::field("platform", &MarketSkill::platform),
    json::field("dependencies", &MarketSkill::dependencies),
    json::field("compatible", &MarketSkill::compatible),
    json::field("compat_issues", &MarketSkill::compat_issues))

VV_JSON_SCHEMA(MarketSearchReply, "MarketSearchReply",
    json::field("items", &MarketSearchReply::items),
    json::field("total", &MarketSearchReply::total),
    json::field("query", &MarketSearchReply::query))
// clang-format on

namespace {

using Err = SkillsError;

// Cap on the catalogue body (32 MiB); a larger answer fails as kTooLarge.
constexpr uint64_t kMaxCatalogueBytes = 32 * 1024 * 1024;
// 128 MiB (2^27 bytes), the cap on a downloaded skill archive.
constexpr uint64_t kMaxMarketZipBytes = 134'217'728;

// An unset variable and a value that is not valid UTF-8 both count as absent, so callers never get
// an invalid string.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// Strips every trailing '/', so "x//" becomes "x" and "/" becomes empty.
std::string without_trailing_slashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// Decides whether credentials may be sent. Any https URL gives true. For http, the host must be an
// IPv4 address whose first byte is 127, the IPv6 loopback, or the name localhost in any letter
// case. Unparsable URLs and other schemes give false.
bool loopback_http(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  if (u->scheme() == "https") return true;
  if (u->scheme() != "http") return false;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      return u->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return u->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return utf8::ascii_lower(u->encoded_host()) == "localhost";
    default:
      return false;
  }
}

// A member that is missing or not a string yields the fallback, so a numeric "name" falls back
// just like an absent one.
std::string text_or(const nlohmann::json& obj, const char* key, std::string fallback) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// Accepts unsigned or non-negative signed JSON integers. Negatives, floats, strings and missing
// members give nullopt, which lets callers chain fallbacks.
std::optional<uint64_t> count_of(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_number_unsigned()) return it->get<uint64_t>();
  if (it != obj.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(it->get<int64_t>());
  }
  return std::nullopt;
}

// The caller has already checked that the value is a string. Absolute http(s) addresses are
// canonicalised as given. Anything else is joined to the market base with exactly one '/', so both
// "pkg.zip" and "/pkg.zip" become base + "/pkg.zip".
std::string zip_address(const nlohmann::json& u, const std::string& base) {
  const std::string s = u.get<std::string>();
  if (s.starts_with("http://") || s.starts_with("https://")) {
    return net::canonicalize_service_url(s);
  }
  const std::string b = without_trailing_slashes(base);
  return s.starts_with('/') ? b + s : b + "/" + s;
}

// Holds the fields both ClawHub readers share, and rejects entries that are not objects or lack a
// non-empty string slug. The name falls back to the slug. Both download addresses use the
// percent-encoded slug, so the slug stays within one path segment or query value.
std::optional<MarketSkill> clawhub_common(const nlohmann::json& e) {
  if (!e.is_object()) return std::nullopt;
  auto slug = e.find("slug");
  if (slug == e.end() || !slug->is_string() || slug->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  MarketSkill s;
  s.slug = slug->get<std::string>();
  s.name = text_or(e, "displayName", s.slug);
  s.description = text_or(e, "summary", "");
  const std::string base(kClawHubBaseUrl);
  const std::string encoded = percent_encode(s.slug);
  s.skill_url = base + "/api/v1/skills/" + encoded + "/file?path=SKILL.md";
  s.zip_url = base + "/api/v1/download?slug=" + encoded;
  return s;
}

// Without an app handle no event is sent; a failed emit is ignored, so progress reporting never
// aborts an install.
void emit_progress(host::AppHandle* app, const std::string& slug, std::string_view phase,
                   int percent) {
  if (!app) return;
  (void)app->events().emit("velmora_skill_install_progress",
                           nlohmann::json{{"slug", slug}, {"phase", phase}, {"percent", percent}});
}

// The message is the caller's prefix, then the status text, then the raw response body.
Err http_failure(std::string_view what, const net::HttpResponse& r) {
  return Err{std::string(what) + net::status_text(r.status) + ": " + r.body};
}

}  // namespace

// Checks code points, not bytes, so letters of any script pass and bytes that are not valid UTF-8
// fail. Dots are allowed inside a slug ("a..b" passes); only the whole slugs "." and ".." are
// refused.
bool is_valid_market_slug(std::string_view slug) {
  if (slug.empty() || slug == "." || slug == "..") return false;
  auto scalars = utf8::scalars_of(slug);
  if (!scalars) return false;
  for (char32_t c : *scalars) {
    if (!(utf8::is_alphanumeric(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

// An override that ends up empty after trimming, canonicalising and stripping slashes falls back
// to the default base.
std::string market_base_url() {
  if (auto raw = env_text("VELMORA_MARKET_URL")) {
    std::string base = without_trailing_slashes(
        net::canonicalize_service_url(std::string(utf8::trim_white_space(*raw))));
    if (!base.empty()) return base;
  }
  return std::string(kDefaultMarketBaseUrl);
}

void apply_market_auth(net::Headers& headers, std::string_view url) {
  auto user = env_text("VELMORA_MARKET_BASIC_USER");
  auto password = env_text("VELMORA_MARKET_BASIC_PASSWORD");
  // Both variables must be present. The password may be empty, but a blank user disables
  // authentication.
  if (!user || !password || utf8::trim_white_space(*user).empty()) return;
  if (!loopback_http(url)) {
    log::warn(kLogTarget,
              "Velmora market credentials not sent over plain http to " + std::string(url));
    return;
  }
  headers.emplace_back("Authorization",
                       "Basic " + base64::encode_standard(*user + ":" + *password));
}

void apply_market_auth(net::HttpRequest& request) {
  apply_market_auth(request.headers, request.url);
}

async::Task<std::expected<MarketSearchReply, SkillsError>> fetch_market_skills(
    net::HttpClient& http, std::string query, std::optional<uint32_t> limit) {
  // A limit of 0 stays 0, which yields an empty reply below; 500 becomes 100; no limit means 50.
  const uint32_t effective = limit ? std::min<uint32_t>(*limit, 100) : 50;
  const std::string url = market_base_url() + "/api/v1/skills";
  log::info(kLogTarget, "Velmora skill market search: " + url);
  FetchRequest req{url,
                   {{"User-Agent", std::string(kMarketUserAgent)}},
                   std::chrono::seconds(20),
                   kMaxCatalogueBytes,
                   {}};
  apply_market_auth(req.headers, url);
  auto sending = fetch_capped(http, std::move(req));
  auto got = co_await std::move(sending);
  if (!got) {
    // Body-read and size failures are reported as a JSON problem, the same way as a parse error
    // below.
    switch (got.error().kind) {
      case FetchFailure::Kind::kConnect:
        co_return std::unexpected(Err{"Velmora market request failed: " + got.error().text});
      case FetchFailure::Kind::kBody:
        co_return std::unexpected(
            Err{"Velmora market response is not valid JSON: " + got.error().text});
      case FetchFailure::Kind::kTooLarge:
        co_return std::unexpected(
            Err{"Velmora market response is not valid JSON: response exceeds " +
                std::to_string(kMaxCatalogueBytes) + " bytes"});
    }
  }
  // Any status outside 2xx fails with the status text and body before any parsing.
  if (got->status < 200 || got->status >= 300) {
    co_return std::unexpected(http_failure("Velmora market returned HTTP ", *got));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(got->body);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(
        Err{std::string("Velmora market response is not valid JSON: ") + e.what()});
  }
  MarketSearchReply reply;
  reply.query = query;
  // The query is made valid UTF-8, trimmed and lower-cased once; an empty needle keeps every
  // entry.
  const std::string needle = utf8::to_lower(utf8::trim_white_space(utf8::to_valid(query)));
  const std::string base = market_base_url();
  auto skills = doc.is_object() ? doc.find("skills") : doc.end();
  // A document that is not an object, or that has no "skills" array, gives an empty reply rather
  // than an error.
  if (effective > 0 && doc.is_object() && skills != doc.end() && skills->is_array()) {
    for (const auto& e : *skills) {
      if (!e.is_object()) continue;
      // Entries without a string id are skipped; the id becomes the slug that install later uses.
      const std::string id = text_or(e, "id", "");
      if (id.empty()) continue;
      MarketSkill s;
      s.slug = id;
      s.name = text_or(e, "name", id);
      s.description = text_or(e, "description", "");
      const std::string category = text_or(e, "category", "");
      s.author = text_or(e, "author", "Velmora");
      // The fields are joined with spaces before matching, so a needle like "pdf tools" can match
      // across the id and the name.
      const std::string haystack =
          utf8::to_lower(utf8::to_valid(id + " " + s.name + " " + s.description + " " + category));
      if (!needle.empty() && haystack.find(needle) == std::string::npos) continue;
      s.version = text_or(e, "version", "latest");
      if (auto u = e.find("download_url"); u != e.end() && u->is_string()) {
        s.zip_url = zip_address(*u, base);
      }
      s.tags = {"velmora"};
      if (!category.empty()) s.tags.push_back(category);
      reply.items.push_back(std::move(s));
      // Stops as soon as the limit is reached, so total counts the entries returned, not the
      // catalogue size.
      if (reply.items.size() >= effective) break;
    }
  }
  reply.total = reply.items.size();
  co_return reply;
}

// The shared pointer parameter lives in the coroutine frame, which keeps the client alive until
// the search finishes.
async::Task<std::expected<MarketSearchReply, SkillsError>> velmora_market_search(
    std::shared_ptr<net::HttpClient> http, std::string query, std::optional<uint32_t> limit) {
  auto task = fetch_market_skills(*http, std::move(query), limit);
  co_return co_await std::move(task);
}

async::Task<std::expected<SkillInfo, SkillsError>> velmora_market_install(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string slug) {
  if (!is_valid_market_slug(slug)) {
    co_return std::unexpected(Err{"Invalid Velmora skill id: '" + slug + "'"});
  }
  host::AppHandle* app = state->app_handle;
  const std::string base = market_base_url();
  std::optional<std::string> offered;
  {
    // Finds the version the market offers now by searching the catalogue with an empty query,
    // capped at 100 entries. If the fetch fails, or the slug is beyond those entries, `offered`
    // stays empty and a download is forced.
    auto catalogue = fetch_market_skills(*http, "", 100);
    auto listed = co_await std::move(catalogue);
    if (listed) {
      for (const auto& s : listed->items) {
        if (s.slug == slug) {
          offered = s.version;
          break;
        }
      }
    }
  }
  const fs::path root = command_skills_root();
  auto installed = co_await async::run_blocking([&] { return build_skill_catalog(root); });
  if (!installed) co_return std::unexpected(installed.error());
  // Only the first installed skill with this market id is compared. Its version must equal the
  // offered one, otherwise the archive is downloaded again.
  for (const auto& info : *installed) {
    if (info.market_id != slug) continue;
    if (info.market_version && offered && *info.market_version == *offered) {
      emit_progress(app, slug, "complete", 100);
      co_return info;
    }
    break;
  }
  // The slug goes into the path unencoded; the validity check above limits it to letters, digits,
  // '-', '.' and '_', never "." or "..".
  const std::string url = base + "/api/v1/skills/" + slug + "/download";
  emit_progress(app, slug, "downloading", 0);
  log::info(kLogTarget, "Velmora market install: " + url);
  FetchRequest req{url,
                   {{"User-Agent", std::string(kMarketUserAgent)}},
                   std::chrono::seconds(120),
                   kMaxMarketZipBytes,
                   [app, slug](uint64_t received, std::optional<uint64_t> total) {
                     // The download maps onto 0..85 percent, leaving room for the install phase.
                     // For example, 30 MiB received of 120 MiB gives 30*85/120 = 21. With no known
                     // total it reports 0.
                     int percent = 0;
                     if (total && *total > 0) {
                       percent = static_cast<int>(std::min<uint64_t>(85, received * 85 / *total));
                     }
                     emit_progress(app, slug, "downloading", percent);
                   }};
  apply_market_auth(req.headers, url);
  auto sending = fetch_capped(*http, std::move(req));
  auto got = co_await std::move(sending);
  if (!got) {
    switch (got.error().kind) {
      case FetchFailure::Kind::kConnect:
        co_return std::unexpected(Err{"Velmora skill download failed: " + got.error().text});
      case FetchFailure::Kind::kBody:
        co_return std::unexpected(Err{"Failed to read Velmora skill package: " + got.error().text});
      case FetchFailure::Kind::kTooLarge:
        co_return std::unexpected(Err{"Skill ZIP exceeds download size limit"});
    }
  }
  if (got->status < 200 || got->status >= 300) {
    co_return std::unexpected(http_failure("Velmora skill download returned HTTP ", *got));
  }
  // Reported phases are 0..85 downloading, 90 installing and 100 complete.
  emit_progress(app, slug, "installing", 90);
  // Passes on the provenance: the source tag, the download address, the slug and the offered
  // version, which is empty when the catalogue lookup found none.
  ArchiveInstall input{std::move(got->body), "velmora-market", url, slug, offered.value_or("")};
  auto install = install_skill_archive(*state, std::move(input));
  auto done = co_await std::move(install);
  if (!done) co_return std::unexpected(done.error());
  emit_progress(app, slug, "complete", 100);
  co_return std::move(*done);
}

// Search results carry a plain version string; an absent one gives an empty version.
std::optional<MarketSkill> clawhub_search_entry(const nlohmann::json& element) {
  auto s = clawhub_common(element);
  if (!s) return s;
  s->version = text_or(element, "version", "");
  return s;
}

// Listing entries nest the version under latestVersion, defaulting to "latest". Tags are the keys
// of the tags object, sorted. Platform takes only the string items of metadata.os.
std::optional<MarketSkill> clawhub_listing_entry(const nlohmann::json& element) {
  auto s = clawhub_common(element);
  if (!s) return s;
  s->version = "latest";
  if (auto lv = element.find("latestVersion"); lv != element.end() && lv->is_object()) {
    s->version = text_or(*lv, "version", "latest");
  }
  if (auto tags = element.find("tags"); tags != element.end() && tags->is_object()) {
    for (const auto& [k, v] : tags->items()) s->tags.push_back(k);
    std::sort(s->tags.begin(), s->tags.end());
  }
  if (auto meta = element.find("metadata"); meta != element.end() && meta->is_object()) {
    if (auto os = meta->find("os"); os != meta->end() && os->is_array()) {
      for (const auto& v : *os) {
        if (v.is_string()) s->platform.push_back(v.get<std::string>());
      }
    }
  }
  if (auto stats = element.find("stats"); stats != element.end() && stats->is_object()) {
    // Prefers installsAllTime, then downloads, then 0.
    s->downloads =
        count_of(*stats, "installsAllTime").value_or(count_of(*stats, "downloads").value_or(0));
    s->stars = count_of(*stats, "stars").value_or(0);
  }
  return s;
}

}  // namespace vv::skills
