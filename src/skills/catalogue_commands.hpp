// The two public catalogues: the curated OpenAI skills (a repository's "skills/.curated"
// folders) and the official Claude plugin marketplace (a marketplace file and the skills of each
// plugin's folder). List, detail and install; every call downloads what it reads afresh.
//
// Installs go skill by skill through `install_catalogue_skill` (each in its own staging folder,
// swapped in under the main connection's lock); archives are read under the caps of
// `CatalogueArchiveLimits`. A blank plugin id matches no plugin.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "net/http_client.hpp"
#include "skills/catalogue_archive.hpp"
#include "skills/skill_info.hpp"
#include "skills/skills_error.hpp"
#include "state/app_state.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::skills {

struct OpenAiSkillList {
  std::vector<OpenAiSkillEntry> items;
  uint64_t total = 0;
  std::string query;
};
VV_JSON_RECORD(OpenAiSkillList);

struct OpenAiSkillDetail {
  OpenAiSkillEntry skill;
  SkillSummary preview;
};
VV_JSON_RECORD(OpenAiSkillDetail);

struct ClaudePluginList {
  std::vector<ClaudePluginEntry> items;
  uint64_t total = 0;
  std::string query;
};
VV_JSON_RECORD(ClaudePluginList);

struct ClaudePluginDetail {
  ClaudePluginEntry plugin;
  std::vector<SkillSummary> skills;
};
VV_JSON_RECORD(ClaudePluginDetail);

struct ClaudePluginInstallReply {
  std::string plugin_id;
  std::vector<SkillInfo> installed;
  std::vector<std::string> skipped;
  std::vector<std::string> errors;
};
VV_JSON_RECORD(ClaudePluginInstallReply);

[[nodiscard]] async::Task<std::expected<OpenAiSkillList, SkillsError>> openai_skills_list(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string query, std::optional<uint32_t> limit);
[[nodiscard]] async::Task<std::expected<OpenAiSkillDetail, SkillsError>> openai_skills_detail(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string skill_id);
[[nodiscard]] async::Task<std::expected<CatalogueInstallReply, SkillsError>> openai_skills_install(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::optional<std::vector<std::string>> skill_ids);

[[nodiscard]] async::Task<std::expected<ClaudePluginList, SkillsError>> claude_plugins_list(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string query, std::optional<uint32_t> limit);
[[nodiscard]] async::Task<std::expected<ClaudePluginDetail, SkillsError>> claude_plugins_detail(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string plugin_id);
[[nodiscard]] async::Task<std::expected<ClaudePluginInstallReply, SkillsError>>
claude_plugins_install(std::shared_ptr<state::AppState> state,
                       std::shared_ptr<net::HttpClient> http, std::string plugin_id,
                       std::optional<std::vector<std::string>> skill_dirs);

}  // namespace vv::skills
