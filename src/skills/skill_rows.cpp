#include "skills/skill_rows.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "util/utf8.hpp"

namespace vv::skills {

store::StoreResult<void> upsert_skill(store::Connection& conn, std::string_view id,
                                      std::string_view name, std::string_view description,
                                      std::string_view icon,
                                      const std::optional<std::string>& config) {
  auto done = store::execute(
      conn,
      "INSERT INTO skills (id, name, description, enabled, icon, config) "
      "VALUES (?1, ?2, ?3, 1, ?4, ?5) ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
      "description=excluded.description, icon=excluded.icon, config=CASE WHEN "
      "excluded.config != '{}' THEN excluded.config ELSE skills.config END",
      {id, name, description, icon, config.value_or("{}")});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

store::StoreResult<std::optional<store::SkillRow>> select_skill_by_id(store::Connection& conn,
                                                                      std::string_view id) {
  return store::query_one(conn, store::kSkillLayout, "FROM skills WHERE id = ?1", {id});
}

store::StoreResult<std::vector<store::SkillRow>> select_all_skills(store::Connection& conn) {
  return store::query_all(conn, store::kSkillLayout, "FROM skills ORDER BY name", {});
}

store::StoreResult<void> delete_skill_row(store::Connection& conn, std::string_view id) {
  auto done = store::execute(conn, "DELETE FROM skills WHERE id = ?1", {id});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::string skill_id_from_name(std::string_view name) {
  icu::UnicodeString out;
  for (char32_t c : utf8::scalars_of(utf8::to_valid(name)).value_or(std::u32string())) {
    const bool keep = c == '-' || utf8::is_alphanumeric(c);
    out.append(static_cast<UChar32>(keep ? c : U'_'));
  }
  out.toLower(icu::Locale::getRoot());
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace vv::skills
