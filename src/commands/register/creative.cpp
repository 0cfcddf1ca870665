// Front-end commands of the creative generation and video cut subsystem.
//
// A `pending` row answers NOT_IMPLEMENTED until its body is built; building one replaces the
// row with `add`, the body and its typed parameters.
#include "commands/register/registrations.hpp"

namespace vv::commands {

void register_creative_commands(CommandRegistry& r) {
  constexpr Owner kOwner = Owner::kCreative;
  r.pending(kAsync, "marketing_creative_jobs", kOwner);
  r.pending(kAsync, "marketing_creative_job", kOwner);
  r.pending(kAsync, "marketing_creative_music_config", kOwner);
  r.pending(kAsync, "marketing_creative_create_music", kOwner);
  r.pending(kAsync, "marketing_creative_compose_music_prompt", kOwner);
  r.pending(kAsync, "marketing_creative_create_image", kOwner);
  r.pending(kAsync, "marketing_creative_stage_for_chat", kOwner);
  r.pending(kAsync, "marketing_creative_adopt_music_artifact", kOwner);
  r.pending(kAsync, "marketing_creative_music_feedback", kOwner);
  r.pending(kAsync, "marketing_creative_admin_upsert_music_brand", kOwner);
  r.pending(kAsync, "marketing_creative_admin_upsert_music_business_line", kOwner);
  r.pending(kAsync, "marketing_creative_save_to_workspace", kOwner);
  r.pending(kAsync, "marketing_creative_upload_reference", kOwner);
  r.pending(kAsync, "melvik_generate", kOwner);
  r.pending(kAsync, "melvik_query_task", kOwner);
  r.pending(kAsync, "melvik_query_task_content", kOwner);
  r.pending(kAsync, "melvik_save_result", kOwner);
  r.pending(kAsync, "melvik_preview_result", kOwner);
  r.pending(kAsync, "velmora_cut_health", kOwner);
  r.pending(kAsync, "velmora_cut_start_service", kOwner);
  r.pending(kAsync, "velmora_cut_prepare", kOwner);
  r.pending(kAsync, "velmora_cut_continue", kOwner);
  r.pending(kAsync, "velmora_cut_projects", kOwner);
  r.pending(kAsync, "velmora_cut_project", kOwner);
}

}  // namespace vv::commands
