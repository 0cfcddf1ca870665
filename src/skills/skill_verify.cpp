// verify_skill_runtime.
#include <set>

#include "platform/file_read.hpp"
#include "skills/skill_commands.hpp"
#include "skills/skill_file_ops.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_md.hpp"
#include "skills/skill_probe.hpp"
#include "skills/skill_rows.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::skills {
namespace {

// The missing items of a dependency list: "mcp:<server>" entries against the enabled MCP
// servers, program entries against the helper PATH.
std::vector<std::string> missing_dependencies(const std::vector<std::string>& deps,
                                              const std::set<std::string>& servers) {
  // Each entry is made valid UTF-8 and trimmed. An "mcp:" or "mcp/" prefix (lower case only) takes
  // the server name up to the next '/', lower-cased. For example "mcp: GitHub/issues" is checked
  // as "github" and reported as "mcp:github" when absent. "mcp:" with no name falls through to the
  // program probe.
  std::vector<std::string> missing;
  for (const auto& dep : deps) {
    const std::string valid = utf8::to_valid(dep);
    const std::string_view trimmed = utf8::trim_white_space(valid);
    if (trimmed.size() >= 4 && (trimmed.starts_with("mcp:") || trimmed.starts_with("mcp/"))) {
      std::string_view rest = trimmed.substr(4);
      rest = rest.substr(0, rest.find('/'));
      const std::string server = utf8::to_lower(utf8::trim_white_space(rest));
      if (!server.empty()) {
        if (!servers.contains(server)) missing.push_back("mcp:" + server);
        continue;
      }
    }
    // The probe gets the original entry, not the trimmed one. Entries it yields no program for are
    // never reported.
    auto program = probed_program(dep);
    if (program && !program_present(*program)) missing.push_back(*program);
  }
  return missing;
}

}  // namespace

async::Task<std::expected<SkillRuntimeStatus, SkillsError>> verify_skill_runtime(
    std::shared_ptr<state::AppState> state, std::string id) {
  const fs::path root = command_skills_root();
  std::optional<store::SkillRow> row;
  {
    auto conn = co_await state->db->lock();
    // A lookup error aborts. A missing row leaves row empty, which is handled after the file
    // checks.
    auto got = select_skill_by_id(*conn, id);
    if (!got) co_return std::unexpected(SkillsError{got.error().text()});
    row = std::move(*got);
  }
  std::set<std::string> servers;
  {
    auto settings = co_await state->settings->lock();
    for (const auto& s : settings->mcp_servers) {
      // Names are lower-cased to match the lower-cased server taken from each dependency.
      if (s.enabled) servers.insert(utf8::to_lower(s.name));
    }
  }
  SkillRuntimeStatus out;
  out.id = id;
  out.enabled = row && row->enabled;
  // The result starts as the failure case, with SKILL.md listed as missing, so each early return
  // reports an unusable skill.
  out.runtime_state = "repair-required";
  out.missing_dependencies = {"SKILL.md"};
  // Outside ids name no folder: they read as not found.
  if (!check_plain_component(id)) {
    out.repair_hint = "未找到已安装技能的 SKILL.md，请同步磁盘或重新安装。";
    co_return out;
  }
  auto checked =
      co_await async::run_blocking([&]() -> std::expected<std::vector<std::string>, std::string> {
        auto file = find_skill_md(root, id);
        if (!file) return std::unexpected("未找到已安装技能的 SKILL.md，请同步磁盘或重新安装。");
        auto text = platform::read_file(*file);
        if (!text) return std::unexpected("无法读取 SKILL.md：" + text.error().text());
        // Bytes that are not valid UTF-8 are refused before parsing.
        if (!utf8::is_valid(*text)) {
          return std::unexpected("无法读取 SKILL.md：stream did not contain valid UTF-8");
        }
        auto skill = parse_skill_md(*text);
        if (!skill) return std::unexpected("SKILL.md 无法解析：" + skill.error().text());
        return missing_dependencies(skill->dependencies, servers);
      });
  if (!checked) {
    out.repair_hint = checked.error();
    co_return out;
  }
  out.missing_dependencies = std::move(*checked);
  const bool none_missing = out.missing_dependencies.empty();
  // Order matters. No row means not installed even when SKILL.md is fine. Disabled records
  // dependency readiness but stays "repair-required". Missing dependencies list them in the hint.
  // Only an enabled row with nothing missing becomes "ready" and clears the hint.
  if (!row) {
    out.repair_hint = "技能元数据尚未登记，请从磁盘同步后再验证。";
  } else if (!row->enabled) {
    out.installed = true;
    out.dependencies_ready = none_missing;
    out.repair_hint = "技能已安装但未启用；启用后再验证即可调用。";
  } else if (!none_missing) {
    out.installed = true;
    out.repair_hint =
        "缺少运行时依赖：" + util::join(out.missing_dependencies, "、") + "。修复后重新验证。";
  } else {
    out.installed = true;
    out.dependencies_ready = true;
    out.runtime_state = "ready";
    out.repair_hint = std::nullopt;
  }
  co_return out;
}

}  // namespace vv::skills
