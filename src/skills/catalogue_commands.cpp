/*
 * Implements the commands that browse and install from two public catalogues: a curated skills
 * repository read from its tarball, and a plugin marketplace whose JSON index points at plugin
 * folders inside another tarball. Each command downloads afresh through fetch_archive or
 * fetch_marketplace; nothing shown here keeps a copy between calls. Lists filter entries against a
 * lower-cased query, and details read SKILL.md previews straight from the archive. Installs run
 * install_catalogue_skill once per wanted id, one after another, all filling one reply that
 * catalogue_install_result finishes. State and client are held by shared_ptr for each coroutine's
 * whole run.
 */
#include "skills/catalogue_commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "host/app_handle.hpp"
#include "platform/clock.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::skills {

// clang-format off
VV_JSON_SCHEMA(OpenAiSkillList, "OpenAiSkillList",
    json::field("items", &OpenAiSkillList::items),
    json::field("total", &OpenAiSkillList::total),
    json::field("query", &OpenAiSkillList::query))
VV_JSON_SCHEMA(OpenAiSkillDetail, "OpenAiSkillDetail",
    json::field("skill", &OpenAiSkillDetail::skill),
    json::field("preview", &OpenAiSkillDetail::preview))
VV_JSON_SCHEMA(ClaudePluginList, "ClaudePluginList",
    json::field("items", &ClaudePluginList::items),
    json::field("total", &ClaudePluginList::total),
    json::field("query", &ClaudePluginList::query))
VV_JSON_SCHEMA(ClaudePluginDetail, "ClaudePluginDetail",
    json::field("plugin", &ClaudePluginDetail::plugin),
    json::field("skills", &ClaudePluginDetail::skills))
VV_JSON_SCHEMA(ClaudePluginInstallReply, "ClaudePluginInstallReply",
    json::field("plugin_id", &ClaudePluginInstallReply::plugin_id),
    json::field("installed", &ClaudePluginInstallReply::installed),
    json::field("skipped", &ClaudePluginInstallReply::skipped),
    json::field("errors", &ClaudePluginInstallReply::errors))
// clang-format on

namespace {

using Err = SkillsError;
using std::chrono::seconds;

constexpr std::string_view kOpenAiTarget =
    "ondrelle_tormalind_lib::commands::config::openai_skills";
constexpr std::string_view kClaudeTarget =
    "ondrelle_tormalind_lib::commands::config::claude_plugins";
// The cap on the marketplace index body, 16 MiB.
constexpr uint64_t kMaxMarketplaceBytes = 16 * 1024 * 1024;

// Input is repaired to valid UTF-8 before lower-casing.
std::string lower(std::string_view s) {
  return utf8::to_lower(utf8::to_valid(s));
}
// Only the haystack is lower-cased, so callers must pass a needle that is already lower case, as
// lower(query) is.
bool contains(std::string_view hay, std::string_view needle) {
  return lower(hay).find(needle) != std::string::npos;
}

// Downloads and reads a repository archive (on the blocking pool).
async::Task<std::expected<CatalogueArchive, SkillsError>> fetch_archive(
    state::AppState& state, net::HttpClient& http, std::string url, seconds timeout,
    std::string status_failure) {
  // Default caps; the download itself is bounded by max_download_bytes through the body cap.
  const CatalogueArchiveLimits limits;
  auto getting = catalogue_get(http, state.app_handle->clock(), std::move(url), timeout,
                               limits.max_download_bytes, "读取 tarball 失败：");
  auto got = co_await std::move(getting);
  if (!got) co_return std::unexpected(got.error());
  if (got->status < 200 || got->status >= 300) {
    // `status_failure` ends with an opening bracket, so a 404 closes it: "…（HTTP 404）".
    co_return std::unexpected(Err{status_failure + std::to_string(got->status) + "）"});
  }
  // The body is moved into a frame local, so the blocking lambda reads from storage that lives
  // until the awaited read returns.
  std::string body = std::move(got->body);
  co_return co_await async::run_blocking([&] { return read_repo_archive(body, limits); });
}

// ---- the curated OpenAI skills -------------------------------------------------------------

const std::string kOpenAiArchive = std::string(kArchiveHost) + "/openai/skills/tar.gz/main";

async::Task<std::expected<CatalogueArchive, SkillsError>> openai_archive(state::AppState& state,
                                                                         net::HttpClient& http,
                                                                         seconds timeout) {
  log::info(kOpenAiTarget, "Fetching openai/skills tarball");
  auto fetching =
      fetch_archive(state, http, kOpenAiArchive, timeout, "无法下载 OpenAI skills 仓库（HTTP ");
  co_return co_await std::move(fetching);
}

// With root "skills-main/" this gives "skills-main/skills/.curated/".
std::string curated_prefix(const CatalogueArchive& a) {
  return a.root_prefix + "skills/.curated/";
}

SkillSummary curated_summary(const CatalogueArchive& a, const std::string& folder) {
  auto text = read_archive_text(a, curated_prefix(a) + folder + "/SKILL.md");
  // A folder listed without a readable SKILL.md shows its folder name as name.
  if (!text) return {folder, folder, "", ""};
  return skill_summary_from_text(*text, folder);
}

// ---- the Claude plugin marketplace ---------------------------------------------------------

struct ClaudePlugin {
  std::string name, description, category, author, source_path;
  std::optional<std::string> homepage;
};

const std::string kMarketplaceUrl =
    std::string(kRawHost) +
    "/anthropics/claude-plugins-official/main/.claude-plugin/marketplace.json";
const std::string kClaudeArchive =
    std::string(kArchiveHost) + "/anthropics/claude-plugins-official/tar.gz/main";

// Returns the fallback when the key is missing or its value is not a string.
std::string text_or(const nlohmann::json& obj, const char* key, std::string fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

async::Task<std::expected<std::vector<ClaudePlugin>, SkillsError>> fetch_marketplace(
    state::AppState& state, net::HttpClient& http, seconds timeout) {
  auto getting = catalogue_get(http, state.app_handle->clock(), kMarketplaceUrl, timeout,
                               kMaxMarketplaceBytes, "marketplace.json 解析失败：");
  auto got = co_await std::move(getting);
  if (!got) co_return std::unexpected(got.error());
  if (got->status < 200 || got->status >= 300) {
    co_return std::unexpected(
        Err{"无法读取 marketplace.json（HTTP " + std::to_string(got->status) + "）"});
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(got->body);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(Err{std::string("marketplace.json 解析失败：") + e.what()});
  }
  if (!doc.is_object() || !doc.contains("plugins") || !doc["plugins"].is_array()) {
    co_return std::unexpected(Err{"marketplace.json 缺少 plugins 数组"});
  }
  std::vector<ClaudePlugin> plugins;
  // Entries are dropped silently when they are not objects, have no string source, have a source
  // that does not start with "./", or have a blank name.
  for (const auto& p : doc["plugins"]) {
    if (!p.is_object()) continue;
    auto source = p.find("source");
    if (source == p.end() || !source->is_string()) continue;
    std::string_view src = source->get_ref<const std::string&>();
    if (src.size() < 2 || !src.starts_with("./")) continue;
    while (src.starts_with("./")) src.remove_prefix(2);
    const std::string name = text_or(p, "name", "");
    if (name.empty()) continue;
    // The author is the object's "name", or a plain string, with "Anthropic" kept for any other
    // form.
    std::string author = "Anthropic";
    if (auto a = p.find("author"); a != p.end()) {
      if (a->is_object() && a->contains("name") && (*a)["name"].is_string()) {
        author = (*a)["name"].get<std::string>();
      } else if (a->is_string()) {
        author = a->get<std::string>();
      }
    }
    std::optional<std::string> homepage;
    if (auto h = p.find("homepage"); h != p.end() && h->is_string())
      homepage = h->get<std::string>();
    plugins.push_back({name, text_or(p, "description", ""), text_or(p, "category", ""), author,
                       std::string(src), homepage});
  }
  // A stable sort by name bytes keeps file order among equal names; listing and find_plugin both
  // follow this order.
  std::stable_sort(plugins.begin(), plugins.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return plugins;
}

// The first plugin by name order whose name is the id or whose folder ends with it; a blank id
// matches none.
const ClaudePlugin* find_plugin(const std::vector<ClaudePlugin>& plugins, std::string_view id) {
  // The suffix test is on bytes, not path components: id "lint" also matches source
  // "plugins/eslint", so the first plugin in name order that ends with the id wins.
  if (id.empty()) return nullptr;
  for (const auto& p : plugins) {
    if (p.name == id || std::string_view(p.source_path).ends_with(id)) return &p;
  }
  return nullptr;
}

// Surrounding slashes are trimmed: root "repo-main/" with source "plugins/x/" gives
// "repo-main/plugins/x/".
std::string plugin_prefix(const CatalogueArchive& a, const ClaudePlugin& p) {
  std::string_view src = p.source_path;
  while (src.starts_with('/')) src.remove_prefix(1);
  while (src.ends_with('/')) src.remove_suffix(1);
  return a.root_prefix + std::string(src) + "/";
}

// The named plugin, the marketplace's archive and the plugin's folder in it.
struct PluginArchive {
  ClaudePlugin plugin;
  CatalogueArchive archive;
  std::string prefix;
};

async::Task<std::expected<PluginArchive, SkillsError>> fetch_plugin_archive(state::AppState& state,
                                                                            net::HttpClient& http,
                                                                            std::string plugin_id,
                                                                            seconds timeout) {
  // The small index is read first, so an unknown plugin id fails before the large tarball is
  // downloaded.
  auto fetching = fetch_marketplace(state, http, timeout);
  auto plugins = co_await std::move(fetching);
  if (!plugins) co_return std::unexpected(plugins.error());
  // Matching uses the trimmed id, while the error text quotes the id as given.
  const ClaudePlugin* plugin = find_plugin(*plugins, utf8::trim_white_space(plugin_id));
  if (!plugin) co_return std::unexpected(Err{"未找到官方插件 '" + plugin_id + "'"});
  log::info(kClaudeTarget, "Fetching claude-plugins-official tarball");
  auto downloading =
      fetch_archive(state, http, kClaudeArchive, timeout, "无法下载官方插件仓库（HTTP ");
  auto archive = co_await std::move(downloading);
  if (!archive) co_return std::unexpected(archive.error());
  std::string prefix = plugin_prefix(*archive, *plugin);
  co_return PluginArchive{*plugin, std::move(*archive), std::move(prefix)};
}

// The plugin name fills both the id and the name fields; skill_count is whatever the caller
// counted, and a list passes 0.
ClaudePluginEntry entry_of(const ClaudePlugin& p, uint64_t skill_count) {
  return {p.name,   p.name,        p.description, p.category,
          p.author, p.source_path, p.homepage,    skill_count};
}

}  // namespace

async::Task<std::expected<OpenAiSkillList, SkillsError>> openai_skills_list(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string query, std::optional<uint32_t> limit) {
  // `limit` is capped at 120 and defaults to 60; a limit of 0 gives an empty list.
  const uint32_t n = limit ? std::min<uint32_t>(*limit, 120) : 60;
  auto fetching = openai_archive(*state, *http, seconds(60));
  auto archive = co_await std::move(fetching);
  if (!archive) co_return std::unexpected(archive.error());
  OpenAiSkillList reply;
  // The reply echoes the repaired, trimmed query.
  reply.query = std::string(utf8::trim_white_space(utf8::to_valid(query)));
  const std::string needle = lower(reply.query);
  // Folders come in byte order. Each summary is read before filtering, so a query can match on
  // description text.
  for (const auto& folder : skill_dirs_under(*archive, curated_prefix(*archive))) {
    if (reply.items.size() >= n) break;
    const auto s = curated_summary(*archive, folder);
    if (!needle.empty() && !contains(folder, needle) && !contains(s.name, needle) &&
        !contains(s.description, needle)) {
      continue;
    }
    reply.items.push_back({folder, s.name, s.description, folder});
  }
  // `total` is the number of items returned after the limit, not the number of all matches.
  reply.total = reply.items.size();
  co_return reply;
}

async::Task<std::expected<OpenAiSkillDetail, SkillsError>> openai_skills_detail(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string skill_id) {
  auto fetching = openai_archive(*state, *http, seconds(60));
  auto archive = co_await std::move(fetching);
  if (!archive) co_return std::unexpected(archive.error());
  // The id must equal a curated folder exactly after trimming.
  const std::string id(utf8::trim_white_space(utf8::to_valid(skill_id)));
  const auto dirs = skill_dirs_under(*archive, curated_prefix(*archive));
  if (std::find(dirs.begin(), dirs.end(), id) == dirs.end()) {
    co_return std::unexpected(Err{"未找到 OpenAI curated 技能 '" + skill_id + "'"});
  }
  auto text = read_archive_text(*archive, curated_prefix(*archive) + id + "/SKILL.md");
  if (!text) co_return std::unexpected(Err{"技能 '" + id + "' 缺少 SKILL.md"});
  const auto summary = skill_summary_from_text(*text, id);
  // The summary goes out twice: as the list-style entry and as the preview.
  co_return OpenAiSkillDetail{{id, summary.name, summary.description, id}, summary};
}

async::Task<std::expected<CatalogueInstallReply, SkillsError>> openai_skills_install(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::optional<std::vector<std::string>> skill_ids) {
  // Installs allow 120 s against 60 s for browsing.
  auto fetching = openai_archive(*state, *http, seconds(120));
  auto archive = co_await std::move(fetching);
  if (!archive) co_return std::unexpected(archive.error());
  const auto curated = skill_dirs_under(*archive, curated_prefix(*archive));
  if (curated.empty()) co_return std::unexpected(Err{"OpenAI curated 目录为空"});
  // With no ids, every curated folder is installed. Given ids are normalised with duplicates kept,
  // so a repeated id is processed twice.
  const auto wanted = skill_ids ? normalize_skill_ids(*skill_ids) : curated;
  CatalogueInstallReply reply;
  for (const auto& id : wanted) {
    CatalogueSkill skill{id, curated_prefix(*archive) + id + "/", "openai-curated",
                         std::string(kWebHost) + "/openai/skills/tree/main/skills/.curated/" + id};
    // The curated list is the membership set: ids outside it are recorded as skipped with this
    // suffix. Each install is awaited before the next starts, so only one writes into `reply` at a
    // time.
    auto one = install_catalogue_skill(*state, *archive, curated, "（不在 curated 列表中）",
                                       std::move(skill), reply);
    co_await std::move(one);
  }
  co_return catalogue_install_result(std::move(reply));
}

async::Task<std::expected<ClaudePluginList, SkillsError>> claude_plugins_list(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string query, std::optional<uint32_t> limit) {
  // `limit` is capped at 100 and defaults to 40.
  const uint32_t n = limit ? std::min<uint32_t>(*limit, 100) : 40;
  auto fetching = fetch_marketplace(*state, *http, seconds(30));
  auto plugins = co_await std::move(fetching);
  if (!plugins) co_return std::unexpected(plugins.error());
  ClaudePluginList reply;
  reply.query = std::string(utf8::trim_white_space(utf8::to_valid(query)));
  const std::string needle = lower(reply.query);
  for (const auto& p : *plugins) {
    if (reply.items.size() >= n) break;
    // The query may match name, description, source folder or category.
    if (!needle.empty() && !contains(p.name, needle) && !contains(p.description, needle) &&
        !contains(p.source_path, needle) && !contains(p.category, needle)) {
      continue;
    }
    reply.items.push_back(entry_of(p, 0));
  }
  reply.total = reply.items.size();
  co_return reply;
}

async::Task<std::expected<ClaudePluginDetail, SkillsError>> claude_plugins_detail(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string plugin_id) {
  auto fetching = fetch_plugin_archive(*state, *http, plugin_id, seconds(60));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(fetched.error());
  const ClaudePlugin* plugin = &fetched->plugin;
  const CatalogueArchive* archive = &fetched->archive;
  const std::string& prefix = fetched->prefix;
  // Only folders holding a SKILL.md exactly one level under the plugin's "skills/" count.
  const auto folders = skill_dirs_under(*archive, prefix + "skills/");
  ClaudePluginDetail reply{entry_of(*plugin, folders.size()), {}};
  for (const auto& folder : folders) {
    // A folder whose SKILL.md path is not found at this exact key is left out of the previews but
    // still counted.
    if (auto text = read_archive_text(*archive, prefix + "skills/" + folder + "/SKILL.md")) {
      reply.skills.push_back(skill_summary_from_text(*text, folder));
    }
  }
  co_return reply;
}

async::Task<std::expected<ClaudePluginInstallReply, SkillsError>> claude_plugins_install(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string plugin_id, std::optional<std::vector<std::string>> skill_dirs) {
  auto fetching = fetch_plugin_archive(*state, *http, plugin_id, seconds(120));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(fetched.error());
  const ClaudePlugin* plugin = &fetched->plugin;
  const CatalogueArchive* archive = &fetched->archive;
  const std::string& prefix = fetched->prefix;
  const auto folders = skill_dirs_under(*archive, prefix + "skills/");
  // A plugin with no skill folders fails before any install is tried.
  if (folders.empty()) {
    co_return std::unexpected(
        Err{"插件 '" + plugin->name + "' 不包含可安装的 SKILL（可能仅为 MCP/LSP 插件）"});
  }
  const auto wanted = skill_dirs ? normalize_skill_ids(*skill_dirs) : folders;
  // Every skill of the plugin gets the same source link, pointing at the plugin folder.
  const std::string source_url = std::string(kWebHost) +
                                 "/anthropics/claude-plugins-official/tree/main/" +
                                 plugin->source_path;
  CatalogueInstallReply reply;
  for (const auto& folder : wanted) {
    CatalogueSkill skill{folder, prefix + "skills/" + folder + "/", "claude-plugins-official",
                         source_url};
    auto one = install_catalogue_skill(*state, *archive, folders, "（不在插件中）",
                                       std::move(skill), reply);
    co_await std::move(one);
  }
  // Errors from the whole run pass through unchanged; a value is repackaged with the plugin's
  // name.
  auto result = catalogue_install_result(std::move(reply));
  if (!result) co_return std::unexpected(result.error());
  co_return ClaudePluginInstallReply{plugin->name, std::move(result->installed),
                                     std::move(result->skipped), std::move(result->errors)};
}

}  // namespace vv::skills
