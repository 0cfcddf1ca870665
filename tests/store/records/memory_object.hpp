// The JSON text of one memory as the records read it, for tests of the memory records and of
// the cloud changes that carry them: `extra` goes after the last key (",\"kind\":\"fact\"").
#pragma once

#include <string>

namespace vv::store::testing {

inline std::string memory_object(const std::string& extra) {
  return std::string("{") +
         R"("id":"m1","content":"likes tea","category":"preference","confidence":0.5,)"
         R"("memory_type":"semantic","owner_id":"ondrelle","scope_type":"global","scope_id":"g",)"
         R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05.120Z")" +
         extra + "}";
}

}  // namespace vv::store::testing
