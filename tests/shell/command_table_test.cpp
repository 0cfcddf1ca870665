// The command table as the front end relies on it: every name, its mode and its owner.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "async/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/register/registrations.hpp"
#include "shell_fixture.hpp"

namespace vv::shell_test {
namespace {

using commands::Mode;
using commands::Owner;

// One row of the contract: a command name with the dispatch mode and owning area the registry must
// report for it. The name is a view of a string literal, so it stays valid for the whole run.
struct Expected {
  std::string_view name;
  Mode mode;
  Owner owner;
};

// Builds the table once on first call and hands out the same instance by reference afterwards.
// Rows are grouped by owner for reading only; the tests compare through a map and a set, so row
// order has no effect on any result.
const std::vector<Expected>& expected_table() {
  static const std::vector<Expected> table{
      // settings
      {"get_settings", Mode::kAsync, Owner::kSettings},
      {"get_default_workspace", Mode::kAsync, Owner::kSettings},
      {"save_settings", Mode::kAsync, Owner::kSettings},
      {"fetch_provider_models", Mode::kAsync, Owner::kSettings},
      {"is_configured", Mode::kAsync, Owner::kSettings},
      // shell
      {"update_status", Mode::kSync, Owner::kShell},
      {"update_cancel", Mode::kSync, Owner::kShell},
      {"show_macos_update", Mode::kSync, Owner::kShell},
      {"quit_app", Mode::kSync, Owner::kShell},
      {"restart_app", Mode::kSync, Owner::kShell},
      // journal
      {"journal_list_changes", Mode::kAsync, Owner::kJournal},
      {"journal_undo_last", Mode::kAsync, Owner::kJournal},
      {"journal_review", Mode::kAsync, Owner::kJournal},
      {"journal_diff", Mode::kAsync, Owner::kJournal},
      {"journal_restore_file", Mode::kAsync, Owner::kJournal},
      // chat
      {"codex_runtime_diagnostic", Mode::kAsync, Owner::kChat},
      {"codex_chat_send", Mode::kAsync, Owner::kChat},
      {"codex_chat_cancel", Mode::kAsync, Owner::kChat},
      {"get_artifact_preview", Mode::kAsync, Owner::kChat},
      {"save_artifact_copy", Mode::kAsync, Owner::kChat},
      {"usage_get", Mode::kAsync, Owner::kChat},
      {"global_search", Mode::kAsync, Owner::kChat},
      {"usage_set_budget", Mode::kAsync, Owner::kChat},
      {"get_session_activity_log", Mode::kAsync, Owner::kChat},
      {"get_audit_log", Mode::kAsync, Owner::kChat},
      {"clear_audit_log", Mode::kAsync, Owner::kChat},
      {"create_session", Mode::kAsync, Owner::kChat},
      {"list_sessions", Mode::kAsync, Owner::kChat},
      {"delete_session", Mode::kAsync, Owner::kChat},
      {"rename_session", Mode::kAsync, Owner::kChat},
      {"set_session_workspace", Mode::kAsync, Owner::kChat},
      {"get_messages", Mode::kAsync, Owner::kChat},
      {"get_turn_execution_history", Mode::kAsync, Owner::kChat},
      {"list_session_artifacts", Mode::kAsync, Owner::kChat},
      {"chat_cancel", Mode::kAsync, Owner::kChat},
      {"get_context_preview", Mode::kAsync, Owner::kChat},
      {"list_debug_scenarios", Mode::kAsync, Owner::kChat},
      {"run_debug_scenario", Mode::kAsync, Owner::kChat},
      {"run_all_debug_scenarios", Mode::kAsync, Owner::kChat},
      {"get_debug_report", Mode::kAsync, Owner::kChat},
      {"get_log_tail", Mode::kAsync, Owner::kChat},
      {"respond_permission", Mode::kAsync, Owner::kChat},
      // scheduler_memory
      {"list_memories", Mode::kAsync, Owner::kSchedulerMemory},
      {"list_memories_for_zir", Mode::kAsync, Owner::kSchedulerMemory},
      {"add_memory", Mode::kAsync, Owner::kSchedulerMemory},
      {"delete_memory", Mode::kAsync, Owner::kSchedulerMemory},
      {"clear_memories", Mode::kAsync, Owner::kSchedulerMemory},
      {"list_tasks", Mode::kAsync, Owner::kSchedulerMemory},
      {"create_task", Mode::kAsync, Owner::kSchedulerMemory},
      {"update_task", Mode::kAsync, Owner::kSchedulerMemory},
      {"delete_task", Mode::kAsync, Owner::kSchedulerMemory},
      {"ensure_memory_consolidation_task", Mode::kAsync, Owner::kSchedulerMemory},
      {"run_memory_consolidation_now", Mode::kAsync, Owner::kSchedulerMemory},
      {"trigger_memory_consolidation_for_session", Mode::kAsync, Owner::kSchedulerMemory},
      {"run_task_now", Mode::kAsync, Owner::kSchedulerMemory},
      {"trigger_task_by_event", Mode::kAsync, Owner::kSchedulerMemory},
      // tools_mcp
      {"list_user_tools", Mode::kAsync, Owner::kToolsMcp},
      {"install_user_tool", Mode::kAsync, Owner::kToolsMcp},
      {"uninstall_user_tool", Mode::kAsync, Owner::kToolsMcp},
      {"save_user_tool_config", Mode::kAsync, Owner::kToolsMcp},
      {"get_user_tool_config", Mode::kAsync, Owner::kToolsMcp},
      {"list_builtin_tools", Mode::kAsync, Owner::kToolsMcp},
      {"trigger_heartbeat", Mode::kAsync, Owner::kToolsMcp},
      {"list_mcp_servers", Mode::kAsync, Owner::kToolsMcp},
      {"save_mcp_servers", Mode::kAsync, Owner::kToolsMcp},
      {"test_mcp_server", Mode::kAsync, Owner::kToolsMcp},
      {"list_enterprise_capability_templates", Mode::kAsync, Owner::kToolsMcp},
      {"get_enterprise_capability_status", Mode::kAsync, Owner::kToolsMcp},
      {"enable_enterprise_capability", Mode::kAsync, Owner::kToolsMcp},
      {"test_enterprise_capability", Mode::kAsync, Owner::kToolsMcp},
      {"initialize_primary_channel", Mode::kAsync, Owner::kToolsMcp},
      // skills
      {"list_skills", Mode::kAsync, Owner::kSkills},
      {"toggle_skill", Mode::kAsync, Owner::kSkills},
      {"scan_skill_catalog", Mode::kAsync, Owner::kSkills},
      {"sync_skills_from_disk", Mode::kAsync, Owner::kSkills},
      {"verify_skill_runtime", Mode::kAsync, Owner::kSkills},
      {"install_skill", Mode::kAsync, Owner::kSkills},
      {"uninstall_skill", Mode::kAsync, Owner::kSkills},
      {"clawhub_search", Mode::kAsync, Owner::kSkills},
      {"clawhub_install", Mode::kAsync, Owner::kSkills},
      {"velmora_market_search", Mode::kAsync, Owner::kSkills},
      {"velmora_market_install", Mode::kAsync, Owner::kSkills},
      {"claude_plugins_list", Mode::kAsync, Owner::kSkills},
      {"claude_plugins_detail", Mode::kAsync, Owner::kSkills},
      {"claude_plugins_install", Mode::kAsync, Owner::kSkills},
      {"openai_skills_list", Mode::kAsync, Owner::kSkills},
      {"openai_skills_detail", Mode::kAsync, Owner::kSkills},
      {"openai_skills_install", Mode::kAsync, Owner::kSkills},
      {"check_skill_compat", Mode::kAsync, Owner::kSkills},
      {"promote_skill", Mode::kAsync, Owner::kSkills},
      {"discard_draft_skill", Mode::kAsync, Owner::kSkills},
      {"lock_skill", Mode::kAsync, Owner::kSkills},
      {"unlock_skill", Mode::kAsync, Owner::kSkills},
      {"pin_skill", Mode::kAsync, Owner::kSkills},
      {"unpin_skill", Mode::kAsync, Owner::kSkills},
      {"list_skill_revisions", Mode::kAsync, Owner::kSkills},
      {"list_skill_usage", Mode::kAsync, Owner::kSkills},
      {"curator_status", Mode::kAsync, Owner::kSkills},
      {"curator_run", Mode::kAsync, Owner::kSkills},
      {"curator_rollback", Mode::kAsync, Owner::kSkills},
      {"restore_archived_skill", Mode::kAsync, Owner::kSkills},
      // gateway
      {"list_gateway_channels", Mode::kAsync, Owner::kGateway},
      {"diagnose_gateway_channels", Mode::kAsync, Owner::kGateway},
      {"connect_gateway_channels", Mode::kAsync, Owner::kGateway},
      {"disconnect_gateway_channels", Mode::kAsync, Owner::kGateway},
      {"start_wechat_login", Mode::kAsync, Owner::kGateway},
      {"poll_wechat_login", Mode::kAsync, Owner::kGateway},
      // pool
      {"get_fish_dir", Mode::kAsync, Owner::kPool},
      {"list_fish", Mode::kAsync, Owner::kPool},
      {"run_collaboration_trial", Mode::kAsync, Owner::kPool},
      {"list_pool_sessions", Mode::kAsync, Owner::kPool},
      {"create_pool_session", Mode::kAsync, Owner::kPool},
      {"delete_pool_session", Mode::kAsync, Owner::kPool},
      {"get_pool_messages", Mode::kAsync, Owner::kPool},
      {"send_pool_message", Mode::kAsync, Owner::kPool},
      {"get_pool_org_spec", Mode::kAsync, Owner::kPool},
      {"update_pool_org_spec", Mode::kAsync, Owner::kPool},
      {"update_pool_session_config", Mode::kAsync, Owner::kPool},
      {"update_pool_session_dir", Mode::kAsync, Owner::kPool},
      {"list_pool_members", Mode::kAsync, Owner::kPool},
      {"add_pool_member", Mode::kAsync, Owner::kPool},
      {"remove_pool_member", Mode::kAsync, Owner::kPool},
      {"dispatch_zir_task", Mode::kAsync, Owner::kPool},
      {"cancel_zir_task", Mode::kAsync, Owner::kPool},
      {"handle_pool_mention", Mode::kAsync, Owner::kPool},
      {"pause_pool_session", Mode::kAsync, Owner::kPool},
      {"resume_pool_session", Mode::kAsync, Owner::kPool},
      {"archive_pool_session", Mode::kAsync, Owner::kPool},
      {"list_kois", Mode::kAsync, Owner::kPool},
      {"get_zir", Mode::kAsync, Owner::kPool},
      {"create_zir", Mode::kAsync, Owner::kPool},
      {"update_zir", Mode::kAsync, Owner::kPool},
      {"delete_zir", Mode::kAsync, Owner::kPool},
      {"get_zir_delete_info", Mode::kAsync, Owner::kPool},
      {"set_zir_active", Mode::kAsync, Owner::kPool},
      {"get_zir_palette", Mode::kAsync, Owner::kPool},
      {"dedup_kois", Mode::kAsync, Owner::kPool},
      {"list_zir_todos", Mode::kAsync, Owner::kPool},
      {"create_zir_todo", Mode::kAsync, Owner::kPool},
      {"update_zir_todo", Mode::kAsync, Owner::kPool},
      {"claim_zir_todo", Mode::kAsync, Owner::kPool},
      {"complete_zir_todo", Mode::kAsync, Owner::kPool},
      {"resume_zir_todo", Mode::kAsync, Owner::kPool},
      {"delete_zir_todo", Mode::kAsync, Owner::kPool},
      // ide
      {"ide_list_files", Mode::kAsync, Owner::kIde},
      {"ide_read_file", Mode::kAsync, Owner::kIde},
      {"ide_write_file", Mode::kAsync, Owner::kIde},
      {"ide_file_action", Mode::kAsync, Owner::kIde},
      {"ide_search_files", Mode::kAsync, Owner::kIde},
      {"ide_git_status", Mode::kAsync, Owner::kIde},
      {"ide_git_diff", Mode::kAsync, Owner::kIde},
      {"ide_git_branches", Mode::kAsync, Owner::kIde},
      {"ide_git_file_at_ref", Mode::kAsync, Owner::kIde},
      {"ide_git_add", Mode::kAsync, Owner::kIde},
      {"ide_git_reset", Mode::kAsync, Owner::kIde},
      {"ide_git_add_all", Mode::kAsync, Owner::kIde},
      {"ide_git_reset_all", Mode::kAsync, Owner::kIde},
      {"ide_git_commit", Mode::kAsync, Owner::kIde},
      {"ide_git_checkout", Mode::kAsync, Owner::kIde},
      {"ide_git_create_branch", Mode::kAsync, Owner::kIde},
      {"ide_terminal_create", Mode::kAsync, Owner::kIde},
      {"ide_terminal_write", Mode::kAsync, Owner::kIde},
      {"ide_terminal_resize", Mode::kAsync, Owner::kIde},
      {"ide_terminal_destroy", Mode::kAsync, Owner::kIde},
      {"ide_start_watcher", Mode::kAsync, Owner::kIde},
      {"ide_stop_watcher", Mode::kAsync, Owner::kIde},
      {"ide_lsp_list_languages", Mode::kAsync, Owner::kIde},
      {"ide_lsp_start", Mode::kAsync, Owner::kIde},
      {"ide_lsp_stop", Mode::kAsync, Owner::kIde},
      // platform
      {"update_check", Mode::kAsync, Owner::kPlatform},
      {"update_install", Mode::kAsync, Owner::kPlatform},
      {"update_set_channel", Mode::kAsync, Owner::kPlatform},
      {"get_vm_status", Mode::kAsync, Owner::kPlatform},
      {"get_runtime_capabilities", Mode::kAsync, Owner::kPlatform},
      {"check_runtimes", Mode::kAsync, Owner::kPlatform},
      {"check_environment_bootstrap", Mode::kAsync, Owner::kPlatform},
      {"run_environment_bootstrap", Mode::kAsync, Owner::kPlatform},
      {"check_runtime_diagnostics", Mode::kAsync, Owner::kPlatform},
      {"export_runtime_diagnostics", Mode::kAsync, Owner::kPlatform},
      {"install_environment_bootstrap_item", Mode::kAsync, Owner::kPlatform},
      {"check_system_dependencies", Mode::kAsync, Owner::kPlatform},
      {"check_privilege_elevation", Mode::kAsync, Owner::kPlatform},
      {"run_system_dependency_action", Mode::kAsync, Owner::kPlatform},
      {"set_runtime_path", Mode::kAsync, Owner::kPlatform},
      {"respond_interactive_ui", Mode::kAsync, Owner::kPlatform},
      {"enter_minimal_mode", Mode::kAsync, Owner::kPlatform},
      {"exit_minimal_mode", Mode::kAsync, Owner::kPlatform},
      {"set_overlay_position", Mode::kAsync, Owner::kPlatform},
      {"save_overlay_position", Mode::kAsync, Owner::kPlatform},
      {"set_app_theme", Mode::kAsync, Owner::kPlatform},
      {"set_window_theme_border", Mode::kAsync, Owner::kPlatform},
      {"show_macos_mobile_bridge", Mode::kSync, Owner::kPlatform},
      {"update_macos_mobile_bridge", Mode::kSync, Owner::kPlatform},
      {"close_macos_update", Mode::kSync, Owner::kPlatform},
      {"close_macos_mobile_bridge", Mode::kSync, Owner::kPlatform},
      {"open_path", Mode::kSync, Owner::kPlatform},
      {"set_macos_shell_state", Mode::kSync, Owner::kPlatform},
      {"show_macos_dropdown", Mode::kSync, Owner::kPlatform},
      {"close_macos_dropdown", Mode::kSync, Owner::kPlatform},
      {"update_macos_dropdown", Mode::kSync, Owner::kPlatform},
      {"show_macos_menu", Mode::kSync, Owner::kPlatform},
      {"show_macos_annotation", Mode::kSync, Owner::kPlatform},
      {"close_macos_annotation", Mode::kSync, Owner::kPlatform},
      {"show_macos_info", Mode::kSync, Owner::kPlatform},
      {"close_macos_info", Mode::kSync, Owner::kPlatform},
      {"show_macos_dialog", Mode::kSync, Owner::kPlatform},
      {"close_macos_dialog", Mode::kSync, Owner::kPlatform},
      // account
      {"account_settings_sync_status", Mode::kAsync, Owner::kAccount},
      {"account_settings_sync_prepare", Mode::kAsync, Owner::kAccount},
      {"account_settings_sync_catalog", Mode::kAsync, Owner::kAccount},
      {"account_settings_sync_preview", Mode::kAsync, Owner::kAccount},
      {"account_settings_sync_backup", Mode::kAsync, Owner::kAccount},
      {"account_settings_sync_backup_selected", Mode::kAsync, Owner::kAccount},
      {"account_settings_sync_restore", Mode::kAsync, Owner::kAccount},
      {"account_settings_sync_restore_selected", Mode::kAsync, Owner::kAccount},
      {"account_settings_sync_delete", Mode::kAsync, Owner::kAccount},
      {"marketing_login", Mode::kAsync, Owner::kAccount},
      {"marketing_logout", Mode::kAsync, Owner::kAccount},
      {"marketing_me", Mode::kAsync, Owner::kAccount},
      {"watch_library_request", Mode::kAsync, Owner::kAccount},
      {"watch_library_media", Mode::kAsync, Owner::kAccount},
      {"watch_library_image_query", Mode::kAsync, Owner::kAccount},
      {"watch_library_uploads", Mode::kAsync, Owner::kAccount},
      {"watch_library_upload_start", Mode::kAsync, Owner::kAccount},
      {"marketing_resumable_upload_start", Mode::kAsync, Owner::kAccount},
      {"watch_library_upload_action", Mode::kAsync, Owner::kAccount},
      {"watch_library_prepare_asset", Mode::kAsync, Owner::kAccount},
      {"marketing_account_overview", Mode::kAsync, Owner::kAccount},
      {"marketing_asset_summary", Mode::kAsync, Owner::kAccount},
      {"marketing_asset_folders", Mode::kAsync, Owner::kAccount},
      {"marketing_asset_formats", Mode::kAsync, Owner::kAccount},
      {"marketing_assets", Mode::kAsync, Owner::kAccount},
      {"marketing_upload_assets", Mode::kAsync, Owner::kAccount},
      {"marketing_campaign_summary", Mode::kAsync, Owner::kAccount},
      {"marketing_douyin_accounts", Mode::kAsync, Owner::kAccount},
      {"marketing_asset_data_url", Mode::kAsync, Owner::kAccount},
      {"marketing_save_asset", Mode::kAsync, Owner::kAccount},
      {"marketing_prepare_asset_for_chat", Mode::kAsync, Owner::kAccount},
      // mobile
      {"mobile_bridge_start_pairing", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_set_device", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_sign_out", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_pairing_status", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_sync", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_active_turn", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_task_events", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_attachments", Mode::kAsync, Owner::kMobile},
      {"mobile_attachment_open", Mode::kAsync, Owner::kMobile},
      {"mobile_attachment_authorize", Mode::kAsync, Owner::kMobile},
      {"mobile_attachment_read_chunk", Mode::kAsync, Owner::kMobile},
      {"mobile_attachment_cancel", Mode::kSync, Owner::kMobile},
      {"mobile_bridge_changes", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_tasks", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_devices", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_unlink", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_signals", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_send_signal", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_start_worker", Mode::kAsync, Owner::kMobile},
      {"mobile_bridge_stop_worker", Mode::kSync, Owner::kMobile},
      // creative
      {"marketing_creative_jobs", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_job", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_music_config", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_create_music", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_compose_music_prompt", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_create_image", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_stage_for_chat", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_adopt_music_artifact", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_music_feedback", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_admin_upsert_music_brand", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_admin_upsert_music_business_line", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_save_to_workspace", Mode::kAsync, Owner::kCreative},
      {"marketing_creative_upload_reference", Mode::kAsync, Owner::kCreative},
      {"melvik_generate", Mode::kAsync, Owner::kCreative},
      {"melvik_query_task", Mode::kAsync, Owner::kCreative},
      {"melvik_query_task_content", Mode::kAsync, Owner::kCreative},
      {"melvik_save_result", Mode::kAsync, Owner::kCreative},
      {"melvik_preview_result", Mode::kAsync, Owner::kCreative},
      {"velmora_cut_health", Mode::kAsync, Owner::kCreative},
      {"velmora_cut_start_service", Mode::kAsync, Owner::kCreative},
      {"velmora_cut_prepare", Mode::kAsync, Owner::kCreative},
      {"velmora_cut_continue", Mode::kAsync, Owner::kCreative},
      {"velmora_cut_projects", Mode::kAsync, Owner::kCreative},
      {"velmora_cut_project", Mode::kAsync, Owner::kCreative},
  };
  // The per-owner blocks above add up to 282 rows, of which 23 are kSync: 5 shell, 16 platform and
  // 2 mobile. Both numbers are checked again below.
  return table;
}

// Checks the real registry against the table in both directions and then checks the totals, so
// that adding, removing or moving a command breaks the test until the table is changed to match.
TEST(CommandTable, HoldsExactlyTheContractNamesModesAndOwners) {
  auto registry = commands::build_command_registry();
  // Holds pointers into the registry's own entries so that find() can be checked for identity
  // further down. The pointers stay usable only while registry is alive and its entries are left
  // alone.
  std::map<std::string_view, const commands::CommandRegistry::Entry*> actual;
  // A repeated name overwrites its earlier map slot. The map then ends up smaller than the entry
  // list, and the next line turns that into a failure.
  for (const auto& e : registry->entries()) actual[e.name] = &e;
  // ASSERT rather than EXPECT, because with a duplicate the name-keyed comparisons below would
  // hide one of the two entries.
  ASSERT_EQ(actual.size(), registry->entries().size()) << "a name is declared twice";

  std::set<std::string_view> expected_names;
  // Forward direction: every contract row must exist in the registry with the same mode and owner.
  for (const auto& want : expected_table()) {
    expected_names.insert(want.name);
    auto it = actual.find(want.name);
    // Stops the test at the first missing name, since the checks that follow would dereference
    // end().
    ASSERT_NE(it, actual.end()) << want.name;
    EXPECT_EQ(it->second->mode, want.mode) << want.name;
    EXPECT_EQ(it->second->owner, want.owner) << want.name;
    // find() must return the very entry stored in entries(), not an equal copy. Callers can
    // therefore compare or keep the pointer.
    EXPECT_EQ(registry->find(want.name), it->second);
  }
  // Reverse direction: any registered name that has no row in the contract fails here. Together
  // with the forward loop, the two name sets must be equal.
  for (const auto& [name, entry] : actual) EXPECT_TRUE(expected_names.contains(name)) << name;

  // Counting through the set means a row written twice in the contract would lower this below 282.
  // This catches mistakes in the table itself, which the map comparison alone would miss.
  EXPECT_EQ(expected_names.size(), 282u);
  // Tallies come from the registry, not from the table, so they confirm what is actually
  // registered.
  std::map<Owner, int> per_owner;
  int sync = 0;
  for (const auto& e : registry->entries()) {
    ++per_owner[e.owner];
    // The comparison yields a bool, which promotes to 0 or 1, so each kSync entry adds exactly
    // one.
    sync += e.mode == Mode::kSync;
  }
  // Expected 23 is 5 shell, 16 platform and 2 mobile synchronous commands. Every other command is
  // kAsync.
  EXPECT_EQ(sync, 23);
  // Summing these gives 5+5+5+27+14+15+30+6+37+25+38+31+20+24 = 282, which matches the name count
  // above.
  const std::map<Owner, int> counts{
      {Owner::kSettings, 5},
      {Owner::kShell, 5},
      {Owner::kJournal, 5},
      {Owner::kChat, 27},
      {Owner::kSchedulerMemory, 14},
      {Owner::kToolsMcp, 15},
      {Owner::kSkills, 30},
      {Owner::kGateway, 6},
      {Owner::kPool, 37},
      {Owner::kIde, 25},
      {Owner::kPlatform, 38},
      {Owner::kAccount, 31},
      {Owner::kMobile, 20},
      {Owner::kCreative, 24},
  };
  // Map equality needs the same owner keys and the same count for each. An owner that appears in
  // the registry but not in this list, or the reverse, fails just as a wrong count would.
  EXPECT_EQ(per_owner, counts);
}

// find() matches the whole string byte for byte. Case, surrounding spaces, hyphen for underscore,
// a missing last letter, the empty string and a name with a colon and a pipe must all miss.
TEST(CommandTable, LookupIsExact) {
  auto registry = commands::build_command_registry();
  for (auto name : {"GET_SETTINGS", "get_settings ", " get_settings", "get-settings", "get_setting",
                    "", "plugin:app|version"}) {
    // A miss is reported as nullptr, not as a throw, so the dispatcher can turn an unknown name
    // into an ordinary error.
    EXPECT_EQ(registry->find(name), nullptr) << name;
  }
}

// Declaring the same name twice throws std::logic_error, even when the second declaration gives a
// different mode and owner. The first declaration is not silently replaced.
TEST(CommandTable, ADuplicateDeclarationIsABuildMistake) {
  // Uses a bare registry, not build_command_registry(), so the check does not depend on the real
  // table.
  commands::CommandRegistry registry;
  registry.pending(commands::kAsync, "get_settings", Owner::kSettings);
  EXPECT_THROW(registry.pending(commands::kSync, "get_settings", Owner::kShell), std::logic_error);
}

using TableCalls = ShellFixture;

// Calls a command in process the way the bridge hands it over and waits for the answer.
commands::CommandResult call(shell::Shell& shell, const std::string& name, nlohmann::json args,
                             const std::string& window = "main") {
  // The promise lives behind a shared_ptr captured by the callback. It therefore stays alive for
  // as long as the shell keeps the callback, even if this function has already returned.
  auto promise = std::make_shared<std::promise<commands::CommandResult>>();
  // The future is taken before the call is handed over. That way an answer delivered synchronously
  // inside handle_call is not lost.
  auto answered = promise->get_future();
  // The window string travels with the call, because some commands accept or refuse depending on
  // which window sent them.
  shell.handle_call(shell::BridgeCall{
      name, std::move(args), window,
      [promise](commands::CommandResult r) { promise->set_value(std::move(r)); }});
  // A timeout only records a failure. The get() below still blocks until the callback sets a
  // value.
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
  // The result is moved out of the future; get() can be called only once per future.
  return answered.get();
}

// Every name without a body yet (the program's table has none left; the test bed adds one)
// reaches its own placeholder, whatever arguments it gets.
TEST_F(TableCalls, EveryUnbuiltCommandAnswersNotImplementedByName) {
  // Counts placeholder entries so the test cannot pass by finding none to check.
  int unbuilt = 0;
  // Iterates the fixture's registry, not the program's, because this test relies on the fixture's
  // added unbuilt entry.
  for (const auto& e : registry_.entries()) {
    // Entries with a body are skipped; their answers depend on real arguments and are covered
    // elsewhere.
    if (e.built) continue;
    ++unbuilt;
    const std::string name(e.name);
    // Two argument shapes, an empty object and an object with an unrelated key holding an array.
    // Both must give the same error, which shows the placeholder answers before it reads any
    // argument.
    for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"anything", {1, 2}}}}) {
      auto result = call(*shell_, name, args);
      // The result converts to false when it holds an error. ASSERT stops at the first wrong one
      // so that error() is never read from a success.
      ASSERT_FALSE(result) << name;
      // The error text is the fixed prefix followed by the exact command name, so each placeholder
      // identifies itself.
      EXPECT_EQ(result.error(), "NOT_IMPLEMENTED: " + name);
    }
  }
  // Guards against the loop running zero times, in which case every check above would pass without
  // testing anything.
  EXPECT_GT(unbuilt, 0);
}

// The update commands are refused when called from the overlay window, whether their owner is
// shell or platform. All of them share one message.
TEST_F(TableCalls, ShellCommandsHonourTheMainWindowRule) {
  // One call with the window it comes from and the exact error text expected.
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string window;
    std::string error;
  };
  // The first five rows show the refusal for both shell-owned and platform-owned update commands.
  const std::vector<Case> cases{
      {"update_status", {}, "overlay", "更新操作仅限主窗口"},
      {"update_cancel", {}, "overlay", "更新操作仅限主窗口"},
      {"update_check", {{"manual", true}}, "overlay", "更新操作仅限主窗口"},
      {"update_install", {}, "overlay", "更新操作仅限主窗口"},
      {"update_set_channel", {{"channel", "stable"}}, "overlay", "更新操作仅限主窗口"},
      {"show_macos_update",
       {{"snapshot", {{"phase", "idle"}}}},
       "main",
       "原生更新窗口仅支持 macOS"},
      {"show_macos_update", {{"snapshot", "x"}}, "overlay", "更新操作仅限主窗口"},
  };
  // Each case is a separate call, so no state carries from one case to the next.
  for (const auto& c : cases) {
    // The window is taken from the case, unlike most calls here, which default to main.
    auto result = call(*shell_, c.name, c.args, c.window);
    ASSERT_FALSE(result) << c.name;
    // Also printing the window helps tell the overlay refusal apart from the platform refusal.
    EXPECT_EQ(result.error(), c.error) << c.name << " from " << c.window;
  }
}

// Validates arguments in a fixed order. Missing or malformed panelId and state come first, then
// the window and panelId-length rule, and only a call that passes all of these reaches the
// platform refusal.
TEST_F(TableCalls, MobilePanelCommandsReadTheirStateThenRefuse) {
  // A complete phone record. The case that leaves out mobileName is built from the same fields.
  const nlohmann::json phone = {
      {"desktopDeviceId", "d1"}, {"mobileDeviceId", "m1"}, {"mobileName", "Phone"}};
  // A valid baseline state. On main with a short panelId it gets past every check and reaches the
  // platform refusal.
  const nlohmann::json state = {{"pairingUri", "velmora://pair/1"},
                                {"status", "linked"},
                                {"error", ""},
                                {"busy", false},
                                {"linked", true},
                                {"phones", {phone}}};
  // Returns a copy of the baseline with one key replaced, so each case breaks exactly one field
  // and the error can be traced to it.
  auto with = [&](const char* key, nlohmann::json value) {
    // Copied by value, so the shared baseline remains valid for the later cases.
    auto s = state;
    s[key] = std::move(value);
    return s;
  };
  // 128 characters is accepted and 129 (id128 + "x") is refused, so 128 is the largest panelId
  // that passes.
  const std::string id128(128, 'p');
  // Field errors inside state all share this prefix. Missing top-level keys have their own
  // wording, spelled out in full in the cases.
  const std::string prefix = "invalid args `state` for command `show_macos_mobile_bridge`: ";
  // Every case calls the same command, so only arguments, window and expected text vary.
  struct Case {
    nlohmann::json args;
    std::string window;
    std::string error;
  };
  // Missing panelId fails first even from main. Missing state from overlay fails on arguments, not
  // on the window, so argument reading comes before the window rule.
  const std::vector<Case> cases{
      {{{"state", state}},
       "main",
       "invalid args `panelId` for command `show_macos_mobile_bridge`: command "
       "show_macos_mobile_bridge missing required key panelId"},
      {{{"panelId", "p"}},
       "overlay",
       "invalid args `state` for command `show_macos_mobile_bridge`: command "
       "show_macos_mobile_bridge missing required key state"},
      {{{"panelId", "p"}, {"state", with("phones", nlohmann::json::object())}},
       "main",
       prefix + "invalid type: map, expected a sequence"},
      {{{"panelId", "p"},
        {"state", with("phones", {{{"desktopDeviceId", "d"}, {"mobileDeviceId", "m"}}})}},
       "main",
       prefix + "missing field `mobileName`"},
      {{{"panelId", "p"}, {"state", with("busy", "no")}},
       "overlay",
       prefix + "invalid type: string \"no\", expected a boolean"},
      {{{"panelId", "p"}, {"state", state}}, "overlay", "手机管理仅限主窗口"},
      {{{"panelId", id128 + "x"}, {"state", state}}, "main", "手机管理仅限主窗口"},
      {{{"panelId", id128}, {"state", state}},
       "main",
       "Native mobile bridge panel is only available on macOS"},
      {{{"panelId", "p"}, {"state", {"uri", "s", "", true, false, nlohmann::json::array()}}},
       "main",
       "Native mobile bridge panel is only available on macOS"},
  };
  // The loop stops at the first case that unexpectedly succeeds, since error() could not be read
  // then.
  for (const auto& c : cases) {
    auto result = call(*shell_, "show_macos_mobile_bridge", c.args, c.window);
    // The dumped arguments identify the failing case, because these cases have no name.
    ASSERT_FALSE(result) << c.args.dump();
    EXPECT_EQ(result.error(), c.error) << c.args.dump();
  }
  // The update variant shares the window rule. With valid arguments from the overlay it gets the
  // same refusal as show.
  auto update =
      call(*shell_, "update_macos_mobile_bridge", {{"panelId", "p"}, {"state", state}}, "overlay");
  // ASSERT guards the error() read on the next line.
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), "手机管理仅限主窗口");
}

// A record argument is read from a nested key and written back with fields in declared order, not
// input order. Malformed calls never reach the body.
TEST_F(TableCalls, RecordsAreReadAndAnsweredInDeclaredOrder) {
  // The fields are nested under input, which is how the command reads its record argument.
  auto echoed = call(*shell_, "test_record", {{"input", {{"alpha", "a"}, {"zeta", 1}}}});
  // This is the one call in the test that should reach the body.
  ASSERT_TRUE(echoed);
  // The output puts zeta before alpha, though the input lists alpha first and alpha sorts first.
  // The order therefore comes from the record's declaration.
  EXPECT_EQ(echoed->text, R"({"zeta":1,"alpha":"a"})");
  // Fields at the top level instead of under `input` fail at argument reading.
  auto flat = call(*shell_, "test_record", {{"alpha", "a"}, {"zeta", 1}});
  // Top-level fields do not stand in for the input key. The call fails before the body runs.
  ASSERT_FALSE(flat);
  // A missing top-level key uses the "missing required key" wording, with the command named twice.
  EXPECT_EQ(flat.error(),
            "invalid args `input` for command `test_record`: command test_record missing "
            "required key input");
  // input is present but lacks a field. This gives the field-level wording instead.
  auto partial = call(*shell_, "test_record", {{"input", {{"zeta", 1}}}});
  ASSERT_FALSE(partial);
  // Field errors name the argument key in the prefix and the record field in backticks.
  EXPECT_EQ(partial.error(),
            "invalid args `input` for command `test_record`: missing field `alpha`");
  // Only the first call ran the body. The two failed calls stopped during argument reading, and
  // this count proves it.
  EXPECT_EQ(body_runs_.load(), 1);
}

// quit_app answers at once and leaves a request that the later run() picks up, so the loop returns
// without waiting for events.
TEST_F(TableCalls, QuitAndRestartEndTheEventLoop) {
  // Unknown arguments are accepted and ignored.
  auto quit = call(*shell_, "quit_app", {{"ignored", true}});
  ASSERT_TRUE(quit);
  // The answer is the JSON null text, not an empty string.
  EXPECT_EQ(quit->text, "null");
  auto how = shell_->run();  // no ordered shutdown installed: the loop exits with 0
  // The code is 0 and restart is false, so callers can tell a quit from a restart.
  EXPECT_EQ(how.code, 0);
  EXPECT_FALSE(how.restart);
}

// restart_app likewise answers first and leaves its request for run() to report.
TEST_F(TableCalls, RestartAsksTheLoopToStartTheProgramAgain) {
  // An empty argument object is accepted.
  auto restart = call(*shell_, "restart_app", {});
  ASSERT_TRUE(restart);
  // restart is true here, unlike after quit_app. The caller uses this flag to decide whether to
  // start the program again.
  EXPECT_TRUE(shell_->run().restart);
}

}  // namespace
}  // namespace vv::shell_test
