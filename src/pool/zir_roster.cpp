/*
 * Validates Zir names, inserts new Zirs and folds duplicate Kois. validate_zir_name trims the
 * name, then scans the UTF-8 text one character at a time with ICU: once for white space and once
 * for the pictographic ranges. db_insert_zir runs it before building a row with a fresh UUID.
 * remove_duplicate_kois walks the listed Kois in the order the store returns them and keeps, per
 * name, the Kois already seen. It folds a later Koi into the first earlier one whose whole profile
 * equals it; each fold is one store call, and a failed fold is only logged.
 */
#include "pool/zir_roster.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <map>
#include <tuple>
#include <vector>

#include "store/zir_store.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::pool {

// Only the provider and the two limits may be left out of the input (kDefault); the six text
// fields must be present.
VV_JSON_SCHEMA(CreateZirInput, "CreateZirInput", json::field("name", &CreateZirInput::name),
               json::field("role", &CreateZirInput::role),
               json::field("icon", &CreateZirInput::icon),
               json::field("color", &CreateZirInput::color),
               json::field("system_prompt", &CreateZirInput::system_prompt),
               json::field("description", &CreateZirInput::description),
               json::field("llm_provider_id", &CreateZirInput::llm_provider_id, json::kDefault),
               json::field("max_iterations", &CreateZirInput::max_iterations, json::kDefault),
               json::field("task_timeout_secs", &CreateZirInput::task_timeout_secs, json::kDefault))

namespace {

// The emoji class of Zir names: joiner, variation selector 16, technical symbols, regional
// indicators, the pictograph planes and the miscellaneous symbols and dingbats.
bool is_pictographic(UChar32 c) {
  // Ranges are inclusive code points. The joiner 0x200D and selector 0xFE0F are matched on their
  // own, so a name holding either is refused.
  return c == 0x200D || c == 0xFE0F || (c >= 0x2300 && c <= 0x23FF) ||
         (c >= 0x1F1E6 && c <= 0x1F1FF) || (c >= 0x1F300 && c <= 0x1FAFF) ||
         (c >= 0x2600 && c <= 0x27BF);
}

// True when some character of `text` passes `test`; ill-formed bytes pass nothing.
template <class Test>
bool any_char(std::string_view text, Test test) {
  int32_t i = 0;
  // ICU's macro takes unsigned bytes and signed 32-bit offsets, hence the casts.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves i past one character, or past an ill-formed sequence and sets c negative. The
    // check below skips negative values.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && test(c)) return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, PoolError> validate_zir_name(std::string_view name) {
  // Inner white space is checked after trimming, so "  Ann " passes as "Ann" while "A nn" is
  // refused.
  std::string_view trimmed = utf8::trim_white_space(name);
  if (trimmed.empty())
    return std::unexpected(PoolError(PoolErrorCode::kInvalidName, "Zir 名称不能为空"));
  // u_isUWhiteSpace also covers Unicode white space outside ASCII, such as the ideographic space
  // U+3000.
  if (any_char(trimmed, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; })) {
    return std::unexpected(
        PoolError(PoolErrorCode::kInvalidName, "Zir 名称不能包含空格或其他空白字符"));
  }
  if (any_char(trimmed, is_pictographic)) {
    return std::unexpected(
        PoolError(PoolErrorCode::kInvalidName, "Zir 名称不能包含 emoji 或其他 pictographic 字符"));
  }
  return std::string(trimmed);
}

std::expected<store::Zir, PoolError> db_insert_zir(store::Connection& conn,
                                                   const CreateZirInput& zir) {
  auto name = validate_zir_name(zir.name);
  if (!name) return std::unexpected(name.error());
  store::Zir row;
  // Each call gets a fresh v4 UUID, so inserting the same input twice gives two Zirs;
  // remove_duplicate_kois folds such pairs.
  row.id = new_uuid_v4();
  row.name = std::move(*name);
  row.role = zir.role;
  row.icon = zir.icon;
  row.color = zir.color;
  row.system_prompt = zir.system_prompt;
  row.description = zir.description;
  row.status = "idle";
  // Both stamps share one reading of the clock, so a new row has updated_at equal to created_at.
  row.created_at = utc_now();
  row.updated_at = row.created_at;
  // An empty provider id means none.
  if (zir.llm_provider_id && !zir.llm_provider_id->empty())
    row.llm_provider_id = zir.llm_provider_id;
  row.max_iterations = zir.max_iterations;
  row.task_timeout_secs = zir.task_timeout_secs;
  auto inserted = store::db_insert_zir(conn, row);
  if (!inserted) return std::unexpected(PoolError(inserted.error()));
  // Returns the row as built here, not as read back from the store.
  return row;
}

namespace {

// Everything the user set on a Zir: two Kois with the same profile are one Zir entered twice.
auto profile_of(const store::Zir& z) {
  // std::tie builds a tuple of references, so == compares the fields in this order and stops at
  // the first difference. The optional provider is equal only when both are absent or both hold
  // equal text.
  return std::tie(z.name, z.role, z.icon, z.color, z.system_prompt, z.description,
                  z.llm_provider_id, z.max_iterations, z.task_timeout_secs);
}

}  // namespace

std::expected<uint32_t, PoolError> remove_duplicate_kois(store::Connection& conn) {
  auto kois = store::db_list_kois(conn);
  if (!kois) return std::unexpected(PoolError(kois.error()));
  // name -> the Kois kept under it, oldest first
  std::map<std::string, std::vector<const store::Zir*>> kept;
  uint32_t removed = 0;
  for (const auto& zir : *kois) {
    // operator[] creates an empty list the first time a name appears.
    auto& namesakes = kept[zir.name];
    const store::Zir* twin = nullptr;
    for (const auto* other : namesakes) {
      // The first earlier namesake with an equal profile becomes the fold target. Example: for
      // Kois A, A' and A again, where A' differs, kept ends as [A, A'] and there is one fold.
      if (profile_of(*other) == profile_of(zir)) {
        twin = other;
        break;
      }
    }
    if (twin == nullptr) {
      if (!namesakes.empty()) {
        // Logged only when an earlier namesake exists; the message names the first kept one.
        log::info(kPoolTarget, "Kept Zir '" + zir.name + "' (" + zir.id + "): a namesake of " +
                                   namesakes.front()->id + " whose profile differs");
      }
      // These pointers point into the listed vector, which is not changed during the loop.
      namesakes.push_back(&zir);
      continue;
    }
    auto moved = store::db_fold_zir_into(conn, twin->id, zir.id);
    if (!moved) {
      log::warn(kPoolTarget, "Left duplicate Zir '" + zir.name + "' (" + zir.id +
                                 ") in place: moving its todos and memories to " + twin->id +
                                 " failed: " + moved.error().text());
      // A duplicate whose fold failed is neither counted nor kept as a target for later namesakes.
      continue;
    }
    ++removed;
  }
  // Fold failures are only logged, so the call still succeeds, counting only the folds that
  // worked.
  return removed;
}

}  // namespace vv::pool
