/*
 * Implements single-skill actions that pair file-system work with the skill rows. Each id is first
 * checked as a plain path component; read_skill_meta then supplies the lifecycle, locked and
 * pinned flags that, together with the hub lock list, decide whether the action may run. Folders
 * move with one rename through move_folder, SKILL.md is replaced through replace_private_file, and
 * rows change through the row helpers on the caller's connection, with store errors wrapped as
 * kDatabase. In archive, write and delete, the file work comes before the row changes.
 */
#include "skills/skill_file_ops.hpp"

#include <nlohmann/json.hpp>

#include "platform/file_read.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_rows.hpp"
#include "util/siphash.hpp"

namespace vv::skills {
namespace {

using Err = SkillsError;

// Tags store failures with the database code while keeping the store's text for display.
Err db_error(const store::StoreError& e) {
  return Err(SkillsErrorCode::kDatabase, e.text());
}

}  // namespace

std::expected<void, SkillsError> copy_dir_recursive(const fs::path& source,
                                                    const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(Err{ec.message()});
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(Err{ec.message()});
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Err{ec.message()});
    const fs::path t = target / it->path().filename();
    // Using symlink_status keeps a link to a folder from being recursed into; the link falls
    // through to copy_file, which copies what the link names.
    const auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(Err{ec.message()});
    if (st.type() == fs::file_type::directory) {
      if (auto sub = copy_dir_recursive(it->path(), t); !sub) return sub;
      continue;
    }
    fs::copy_file(it->path(), t, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(Err{ec.message()});
  }
  // If the last increment both failed and left the iterator at the end, the loop exits without
  // reaching the check inside it, so the error is caught here.
  if (ec) return std::unexpected(Err{ec.message()});
  return {};
}

bool is_agent_created(std::string_view created_by) {
  return created_by == "agent" || created_by == "background_review";
}

bool is_hub_locked(const fs::path& root, std::string_view id) {
  auto text = platform::read_file(root / ".hub" / "lock.json");
  if (!text) return false;
  // Parsing without exceptions yields a discarded value for bad text, which then fails the array
  // check.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_array()) return false;
  bool found = false;
  for (const auto& v : doc) {
    // One non-string entry makes the whole list count as damaged, so even an id listed before that
    // entry is not hub-locked.
    if (!v.is_string()) return false;
    if (v.get_ref<const std::string&>() == id) found = true;
  }
  return found;
}

bool is_curatable(const fs::path& root, store::Connection& conn, std::string_view id) {
  const auto meta = read_skill_meta(conn, id);
  if (meta.locked || meta.pinned) return false;
  if (is_hub_locked(root, id)) return false;
  return meta.lifecycle == "learned" || meta.lifecycle == "draft";
}

std::optional<fs::path> find_skill_md(const fs::path& root, std::string_view id) {
  if (!check_plain_component(id)) return std::nullopt;
  // The folders are searched in this order, so a draft shadows a learned or installed copy of the
  // same id, and .archive is looked at last.
  for (const fs::path& dir : {root / ".draft" / id, root / "learned" / id, root / "installed" / id,
                              root / id, root / ".archive" / id}) {
    std::error_code ec;
    // A link that leads out of the root is not the skill's file.
    if (fs::exists(dir / "SKILL.md", ec) && stays_under_root(root, dir / "SKILL.md")) {
      return dir / "SKILL.md";
    }
  }
  return std::nullopt;
}

std::expected<void, SkillsError> move_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(Err{ec.message()});
  return {};
}

std::expected<void, SkillsError> archive_skill(store::Connection& conn, const fs::path& root,
                                               std::string_view id) {
  if (auto plain = check_plain_component(id); !plain) return plain;
  auto meta = read_skill_meta(conn, id);
  if (meta.locked || meta.pinned) {
    return std::unexpected(Err{"cannot archive locked or pinned skill"});
  }
  // Its folder already is the archive: nothing to move, nothing to record.
  if (meta.lifecycle == "archived") return {};
  const fs::path source = skill_dir_for_lifecycle(root, id, meta.lifecycle);
  if (!path_present(source)) {
    return std::unexpected(Err{"skill '" + std::string(id) + "' not found at " + source.string()});
  }
  const fs::path target = root / ".archive" / id;
  std::error_code ec;
  // A rename cannot replace a non-empty folder, so a leftover archive of the same id is removed
  // first and .archive is created if it is missing.
  if (path_present(target)) fs::remove_all(target, ec);
  fs::create_directories(target.parent_path(), ec);
  if (auto moved = move_folder(source, target); !moved) return moved;
  meta.lifecycle = "archived";
  auto row = select_skill_by_id(conn, id);
  if (!row) return std::unexpected(db_error(row.error()));
  // The skills row is rewritten only if one exists, keeping its name, description and icon; the
  // usage state is set either way.
  if (*row) {
    if (auto up = upsert_skill(conn, id, (*row)->name, (*row)->description, (*row)->icon,
                               write_skill_meta(meta));
        !up) {
      return std::unexpected(db_error(up.error()));
    }
  }
  if (auto st = set_skill_usage_state(conn, id, "archived"); !st) {
    return std::unexpected(db_error(st.error()));
  }
  return {};
}

std::expected<void, SkillsError> write_skill_md_with_revision(store::Connection& conn,
                                                              const fs::path& root,
                                                              std::string_view id,
                                                              std::string_view text,
                                                              std::string_view summary) {
  if (auto plain = check_plain_component(id); !plain) return plain;
  const auto meta = read_skill_meta(conn, id);
  const bool hub = is_hub_locked(root, id);
  // This is the same rule as is_curatable, checked field by field so that the refusal can show
  // each reason.
  if (hub || meta.locked || meta.pinned ||
      (meta.lifecycle != "learned" && meta.lifecycle != "draft")) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::unexpected(Err{"skill '" + std::string(id) + "' is not writable (lifecycle=" +
                               meta.lifecycle + ", locked=" + b(meta.locked) +
                               ", pinned=" + b(meta.pinned) + ", hub_locked=" + b(hub) + ")"});
  }
  auto path = find_skill_md(root, id);
  if (!path) return std::unexpected(Err{"skill '" + std::string(id) + "' not found on disk"});
  // The old text is read before the replace so the revision can record its hash; an unreadable
  // file hashes as empty text.
  const std::string old_text = platform::read_file(*path).value_or("");
  if (auto w = replace_private_file(*path, text); !w) return w;
  auto recorded = record_skill_patch(conn, id, "curator", summary, skill_content_hash(old_text),
                                     skill_content_hash(text));
  if (!recorded) return std::unexpected(db_error(recorded.error()));
  return {};
}

std::expected<void, SkillsError> delete_draft_skill(store::Connection& conn, const fs::path& root,
                                                    std::string_view id) {
  if (auto plain = check_plain_component(id); !plain) return plain;
  const auto meta = read_skill_meta(conn, id);
  if (meta.lifecycle != "draft") {
    return std::unexpected(Err{"only draft skills can be deleted by agent"});
  }
  if (meta.pinned) return std::unexpected(Err{"skill is pinned"});
  if (auto file = find_skill_md(root, id)) {
    const fs::path folder = file->parent_path();
    // Moved out of sight in one step; the staging folder is removed below or, after a crash,
    // by the next start's recovery.
    if (auto staging = create_install_staging(root)) {
      // If the rename into staging fails, or no staging folder could be made, the folder is
      // removed in place, and removal errors are ignored.
      if (!move_folder(folder, staging->dir / "discarded")) {
        std::error_code ec;
        fs::remove_all(folder, ec);
      }
    } else {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  }
  // The row is deleted even when no SKILL.md was found.
  if (auto del = delete_skill_row(conn, id); !del) return std::unexpected(db_error(del.error()));
  return {};
}

std::string skill_content_hash(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\xFF');
  const uint64_t h = siphash13(0, 0, bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Digits are filled from the last position with the lowest nibble, so the text reads most
  // significant first: a hash of 0x1f gives "000000000000001f".
  for (int i = 15, shift = 0; i >= 0; --i, shift += 4) out[i] = kHex[(h >> shift) & 0xF];
  return out;
}

}  // namespace vv::skills
