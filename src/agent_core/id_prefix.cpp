/*
 * Decides whether a short id refers to a full id.
 */
#include "agent_core/id_prefix.hpp"

#include <algorithm>

namespace vv::agent_core {

bool matches_id_prefix(std::string_view referenced, std::string_view full) {
  if (full.starts_with(referenced)) return true;
  const std::size_t k = std::min<std::size_t>(8, full.size());
  // With full "abcdef1234", "abcdef12zz" matches; "abcdef0" does not.
  if (referenced.size() < k) return false;
  return referenced.substr(0, k) == full.substr(0, k);
}

}  // namespace vv::agent_core
