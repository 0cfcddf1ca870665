// Stored records as they leave the database: the `Memory` JSON form of the memory replies
// and of the encrypted settings backup, and the task spine (the document of a task state)
// that the memory consolidation reads.
//
// Plain values; the JSON forms are declared once in memory_sync_records.cpp. Date-times
// are UTC instants, written as RFC 3339 with the letter Z and read with any zone. Writers
// append compact text in declared order, an absent optional written as null, and cannot
// fail; readers return the reader's error with its line and column. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/error.hpp"
#include "util/json/record_fwd.hpp"
#include "util/time.hpp"

namespace vv::store {

// "fact", the kind of a memory that names none.
std::string default_memory_kind();

// One remembered fact.
struct Memory {
  std::string id;
  std::string content;
  std::string category;
  double confidence = 0;
  std::optional<std::string> source_session_id;
  std::string memory_type = "personal";  // the table's column is never read
  std::string owner_id;
  std::string scope_type;
  std::string scope_id;
  std::optional<std::string> project_scope_id;
  std::string kind = default_memory_kind();
  std::optional<std::string> evidence_session_id;
  std::optional<std::string> evidence_tool_use_id;
  std::optional<UtcTime> last_seen_at;
  UtcTime created_at{};
  UtcTime updated_at{};

  bool operator==(const Memory&) const = default;
};
VV_JSON_RECORD(Memory);

// The state of one task as the memory consolidation reads it; every key may be missing.
struct TaskSpine {
  std::string goal;
  std::string current_step;
  std::vector<std::string> done;
  std::vector<std::string> pending;
  std::vector<std::string> blockers;
  std::vector<std::string> facts;
  std::vector<std::string> decisions;
  std::vector<std::string> next_questions;

  bool operator==(const TaskSpine&) const = default;
};
VV_JSON_RECORD(TaskSpine);

}  // namespace vv::store
