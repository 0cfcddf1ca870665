// Front-end commands of the creative generation and video cut subsystem.
#include "account/account_state.hpp"
#include "commands/register/registrations.hpp"
#include "creative/creative_jobs.hpp"
#include "creative/generation.hpp"
#include "creative/generation_results.hpp"
#include "creative/music_prompt_command.hpp"
#include "creative/velmora_cut_requests.hpp"
#include "creative/velmora_cut_service.hpp"
#include "net/http_client.hpp"
#include "state/app_state.hpp"

namespace vv::commands {

// Adds the creative rows. The marketing ones read the account state, and the melvik ones read an
// HTTP client, with the first three of those also reading the app state. The cut ones read their
// own service state.
void register_creative_commands(CommandRegistry& r) {
  using account::AccountState;
  constexpr Owner kOwner = Owner::kCreative;
  r.add(kAsync, "marketing_creative_jobs", kOwner, creative::marketing_creative_jobs,
        state<AccountState>("state"));
  r.add(kAsync, "marketing_creative_job", kOwner, creative::marketing_creative_job,
        state<AccountState>("state"), arg<std::string>("jobId"));
  r.add(kAsync, "marketing_creative_music_config", kOwner,
        creative::marketing_creative_music_config, state<AccountState>("state"));
  // request is a raw JSON value, so the reference shows it as any and lists no record fields for
  // it.
  r.add(kAsync, "marketing_creative_create_music", kOwner,
        creative::marketing_creative_create_music, state<AccountState>("state"),
        arg<nlohmann::json>("request"));
  // Command name and handler name differ here, and this is the only marketing row that also reads
  // the app state and the HTTP client.
  r.add(kAsync, "marketing_creative_compose_music_prompt", kOwner, creative::compose_music_prompt,
        state<AccountState>("state"), state<state::AppState>("app"), state<net::HttpClient>("http"),
        arg<creative::MarketingCreativeMusicPromptRequest>("request"));
  r.add(kAsync, "marketing_creative_create_image", kOwner,
        creative::marketing_creative_create_image, state<AccountState>("state"),
        arg<nlohmann::json>("request"));
  r.add(kAsync, "marketing_creative_stage_for_chat", kOwner,
        creative::marketing_creative_stage_for_chat, state<AccountState>("state"),
        arg<std::string>("jobId"));
  r.add(kAsync, "marketing_creative_adopt_music_artifact", kOwner,
        creative::marketing_creative_adopt_music_artifact, state<AccountState>("state"),
        arg<std::string>("jobId"), arg<std::string>("artifactId"));
  // rating must fit in eight unsigned bits; reasonTags and submitToKnowledge are required keys,
  // even when they are empty or false.
  r.add(kAsync, "marketing_creative_music_feedback", kOwner,
        creative::marketing_creative_music_feedback, state<AccountState>("state"),
        arg<std::string>("artifactId"), arg<uint8_t>("rating"),
        arg<std::vector<std::string>>("reasonTags"), arg<std::optional<std::string>>("comment"),
        arg<bool>("submitToKnowledge"));
  r.add(kAsync, "marketing_creative_admin_upsert_music_brand", kOwner,
        creative::marketing_creative_admin_upsert_music_brand, state<AccountState>("state"),
        arg<nlohmann::json>("request"));
  r.add(kAsync, "marketing_creative_admin_upsert_music_business_line", kOwner,
        creative::marketing_creative_admin_upsert_music_business_line, state<AccountState>("state"),
        arg<nlohmann::json>("request"));
  // workspaceRoot may be left out.
  r.add(kAsync, "marketing_creative_save_to_workspace", kOwner,
        creative::marketing_creative_save_to_workspace, state<AccountState>("state"),
        arg<std::string>("jobId"), arg<std::optional<std::string>>("workspaceRoot"));
  r.add(kAsync, "marketing_creative_upload_reference", kOwner,
        creative::marketing_creative_upload_reference, state<AccountState>("state"),
        arg<creative::MarketingCreativeReferenceUploadRequest>("request"));
  r.add(kAsync, "melvik_generate", kOwner, creative::melvik_generate,
        state<state::AppState>("state"), state<net::HttpClient>("http"),
        arg<nlohmann::json>("request"));
  // kind is limited to kGenerationKinds through one_of, and the reference lists those values after
  // the type. The example calls this with kind "image" and a task id from melvik_generate.
  r.add(kAsync, "melvik_query_task", kOwner, creative::melvik_query_task,
        state<state::AppState>("state"), state<net::HttpClient>("http"), arg<std::string>("taskId"),
        arg<std::string>("kind").one_of(creative::kGenerationKinds));
  // A second command name for the same handler, with the same keys and the same limit on kind.
  r.add(kAsync, "melvik_query_task_content", kOwner, creative::melvik_query_task,
        state<state::AppState>("state"), state<net::HttpClient>("http"), arg<std::string>("taskId"),
        arg<std::string>("kind").one_of(creative::kGenerationKinds));
  // Needs only the HTTP client; both keys are plain required texts.
  r.add(kAsync, "melvik_save_result", kOwner, creative::melvik_save_result,
        state<net::HttpClient>("http"), arg<std::string>("resultUrl"),
        arg<std::string>("targetPath"));
  // Unlike the query rows, kind here carries no one_of list, so any text passes.
  r.add(kAsync, "melvik_preview_result", kOwner, creative::melvik_preview_result,
        state<net::HttpClient>("http"), arg<std::string>("resultUrl"), arg<std::string>("kind"));
  using creative::VelmoraCutState;
  // Health is the only cut row without the app handle.
  r.add(kAsync, "velmora_cut_health", kOwner, creative::velmora_cut_health,
        state<VelmoraCutState>("cut"));
  r.add(kAsync, "velmora_cut_start_service", kOwner, creative::velmora_cut_start_service,
        app_handle(), state<VelmoraCutState>("cut"));
  // prepare and continue each take one request record; projects takes no keys, and project takes a
  // projectId.
  r.add(kAsync, "velmora_cut_prepare", kOwner, creative::velmora_cut_prepare, app_handle(),
        state<VelmoraCutState>("cut"), arg<creative::VelmoraCutPrepareInput>("request"));
  r.add(kAsync, "velmora_cut_continue", kOwner, creative::velmora_cut_continue, app_handle(),
        state<VelmoraCutState>("cut"), arg<creative::VelmoraCutContinueInput>("request"));
  r.add(kAsync, "velmora_cut_projects", kOwner, creative::velmora_cut_projects, app_handle(),
        state<VelmoraCutState>("cut"));
  r.add(kAsync, "velmora_cut_project", kOwner, creative::velmora_cut_project, app_handle(),
        state<VelmoraCutState>("cut"), arg<std::string>("projectId"));
}

}  // namespace vv::commands
