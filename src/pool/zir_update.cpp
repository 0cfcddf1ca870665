#include "pool/zir_update.hpp"

#include <functional>
#include <set>
#include <vector>

#include "pool/zir_followup.hpp"
#include "pool/zir_roster.hpp"
#include "store/zir_change_store.hpp"
#include "store/zir_store.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::pool {

// Only id is required; every other field that is left out stays unset in the input.
VV_JSON_SCHEMA(UpdateZirInput, "UpdateZirInput", json::field("id", &UpdateZirInput::id),
               json::field("name", &UpdateZirInput::name, json::kDefault),
               json::field("role", &UpdateZirInput::role, json::kDefault),
               json::field("icon", &UpdateZirInput::icon, json::kDefault),
               json::field("color", &UpdateZirInput::color, json::kDefault),
               json::field("system_prompt", &UpdateZirInput::system_prompt, json::kDefault),
               json::field("description", &UpdateZirInput::description, json::kDefault),
               json::field("llm_provider_id", &UpdateZirInput::llm_provider_id, json::kDefault),
               json::field("max_iterations", &UpdateZirInput::max_iterations, json::kDefault),
               json::field("task_timeout_secs", &UpdateZirInput::task_timeout_secs, json::kDefault))

namespace {

// notes is the "；"-joined text built in update_zir, so a rename and a role change arrive as one
// text.
std::string followup_prompt(const std::string& name, const std::string& role,
                            const std::string& notes, const std::vector<AffectedPool>& pools) {
  return "用户对团队成员 " + name + " (" + role + ") 进行了调整：" + notes + "\n\n受影响的项目：" +
         joined_pool_names(pools) +
         "\n\n请评估是否需要：\n1. 在项目 pool_chat 中发布公告说明变化\n2. "
         "重新分配受影响的任务\n3. 询问用户是否需要进一步调整\n如果项目进展正常无需干预，直接回复 "
         "HEARTBEAT_OK。";
}

// One line per pool, each under its own hold of the lock; the events go out after each.
async::Task<void> post_to_each(state::AppState& state, const std::vector<AffectedPool>& pools,
                               const std::function<std::string(const AffectedPool&)>& line,
                               const nlohmann::json& metadata, const nlohmann::json& payload) {
  // Pools are handled one after another; an empty list posts nothing.
  for (const auto& pool : pools) {
    std::vector<PendingEvent> events;
    {
      auto conn = co_await state.db->lock();
      post_change_line(*conn, pool.id, line(pool), metadata, payload, events);
    }
    // Events are emitted after the scope ends, so their delivery happens outside the lock hold.
    emit_all(state, events);
  }
}

}  // namespace

std::expected<void, PoolError> db_update_zir(store::Connection& conn, const UpdateZirInput& input) {
  store::ZirProfileChange change;
  // A name is validated only when one is given, and the change holds the trimmed form.
  if (input.name) {
    auto name = validate_zir_name(*input.name);
    if (!name) return std::unexpected(name.error());
    change.name = std::move(*name);
  }
  change.role = input.role;
  change.icon = input.icon;
  change.color = input.color;
  change.system_prompt = input.system_prompt;
  change.description = input.description;
  // The change's provider is written only when the input has one. An empty text becomes an empty
  // optional, as in db_insert_zir, where an empty id means none.
  if (input.llm_provider_id) {
    change.llm_provider_id = input.llm_provider_id->empty()
                                 ? std::optional<std::string>()
                                 : std::optional<std::string>(*input.llm_provider_id);
  }
  change.max_iterations = input.max_iterations;
  change.task_timeout_secs = input.task_timeout_secs;
  // A store failure becomes a PoolError with the database's text. Validation failures have already
  // returned before the store is touched.
  if (auto done = store::db_update_zir_profile(conn, input.id, change); !done) {
    return std::unexpected(PoolError(done.error()));
  }
  return {};
}

async::Task<std::expected<void, PoolError>> update_zir(std::shared_ptr<state::AppState> state,
                                                       UpdateZirInput input) {
  store::Zir before;
  {
    auto conn = co_await state->db->lock();
    auto found = find_changed_zir(*conn, input.id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // before keeps the values from before the change, which the comparisons and messages below
    // need.
    before = std::move(*found);
  }
  // A unique id prefix found the Zir: every later step works on its full id.
  input.id = before.id;
  {
    auto conn = co_await state->db->lock();
    // input.id is now the full id, so the update works on exactly the row found above.
    if (auto done = db_update_zir(*conn, input); !done) co_return std::unexpected(done.error());
  }

  std::string new_name = before.name;
  // Trimmed the same way validate_zir_name trims, so "  Ann " against a stored "Ann" is no rename.
  if (input.name) new_name = std::string(utf8::trim_white_space(*input.name));
  const std::string new_role = input.role.value_or(before.role);
  // A field given with its old value counts as no change. Icon, colour, description, provider and
  // limits never lead to lines or a run.
  const bool renamed = input.name && new_name != before.name;
  const bool role_changed = input.role && *input.role != before.role;
  const bool prompt_changed = input.system_prompt && *input.system_prompt != before.system_prompt;
  // The update stands and the call succeeds without touching any pool.
  if (!renamed && !role_changed && !prompt_changed) co_return std::expected<void, PoolError>{};

  std::vector<AffectedPool> pools;
  {
    auto conn = co_await state->db->lock();
    std::set<std::string> pool_ids;
    // Pools are read after the update. A failed listing leaves no pools, so the change is stored
    // but announced nowhere.
    if (auto todos = store::db_list_zir_todos(*conn, input.id)) {
      for (const auto& t : *todos) {
        if (t.pool_session_id) pool_ids.insert(*t.pool_session_id);
      }
    }
    pools = active_pools_of(*conn, pool_ids);
  }

  std::vector<std::string> notes;
  if (renamed) {
    // This note also goes into the coordinator prompt below, so the coordinator learns the new
    // @mention name.
    notes.push_back("更名：" + before.name + " → " + new_name + "（@mention 请改用 @" + new_name +
                    "）");
    const nlohmann::json metadata{{"event", "zir_renamed"},
                                  {"zir_id", input.id},
                                  {"new_name", new_name},
                                  {"old_name", before.name}};
    // The event payload carries only the event and the Zir id; the stored metadata adds both
    // names.
    const nlohmann::json payload{{"event", "zir_renamed"}, {"zir_id", input.id}};
    // The lambda reads before and new_name by reference; post_to_each is awaited inside this
    // scope.
    const std::function<std::string(const AffectedPool&)> line = [&](const AffectedPool& pool) {
      return "📛 " + before.name + " 已更名为 " + new_name + "。请在后续对话中使用 @" + new_name +
             " 与其沟通。（项目：" + pool.name + "）";
    };
    co_await post_to_each(*state, pools, line, metadata, payload);
  }
  if (role_changed || prompt_changed) {
    std::string note = "调岗：" + new_name;
    // Role and prompt parts join one note. A role change from dev to qa plus a new prompt gives
    // "调岗：<name>，角色：dev → qa，提示词已更新…".
    if (role_changed) note += "，角色：" + before.role + " → " + new_role;
    if (prompt_changed) note += "，提示词已更新（对正在执行的任务无影响，下次接任务时生效）";
    const nlohmann::json tag{{"event", "zir_updated"}, {"zir_id", input.id}};
    const std::function<std::string(const AffectedPool&)> line = [&](const AffectedPool& pool) {
      return "🔄 " + note + "。（项目：" + pool.name + "）";
    };
    // One tag object serves as both the stored metadata and the event payload.
    co_await post_to_each(*state, pools, line, tag, tag);
    // note is moved only after the lines are posted, because the lambda above reads it by
    // reference.
    notes.push_back(std::move(note));
  }
  if (!pools.empty()) {
    std::string joined;
    // "；" goes only between notes, so a rename and an update give "rename；update", and a single
    // note stays as it is.
    for (const auto& n : notes) joined += (joined.empty() ? "" : "；") + n;
    const AffectedPool& first = pools.front();
    // The coordinator run starts detached in the first pool by name, and update_zir returns
    // without waiting for it.
    run_zir_followup(state, first, followup_prompt(new_name, new_role, joined, pools),
                     "用户手动调整了团队成员配置，请根据当前项目状态决定是否需要重新协调工作。项目 "
                     "ID: " +
                         first.id);
  }
  co_return std::expected<void, PoolError>{};
}

}  // namespace vv::pool
