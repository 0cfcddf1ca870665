// Small builders of pool records for the coordinator's pure computations.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/pool_records.hpp"
#include "util/time.hpp"

namespace vv::pool::testing {

// Second `s` of a fixed day.
inline UtcTime at(int s) {
  // Dereferences the parse of a fixed literal. For example, at(90) is 10:01:30 on that day.
  return *parse_rfc3339("2026-03-01T10:00:00Z") + std::chrono::seconds(s);
}

// The defaults make a plain text message, id 1, from z1 at second 0, so a test sets only the
// fields it checks.
struct Msg {
  int64_t id = 1;
  std::string sender = "z1";
  std::string content = "hello";
  std::optional<std::string> event_type = std::nullopt;
  std::string metadata = "{}";
  int time = 0;
  std::string msg_type = "text";
};

// Every built message belongs to pool "p".
inline store::PoolMessage message(const Msg& m) {
  store::PoolMessage out;
  out.id = m.id;
  out.pool_session_id = "p";
  out.sender_id = m.sender;
  out.content = m.content;
  out.msg_type = m.msg_type;
  out.metadata = m.metadata;
  out.event_type = m.event_type;
  out.created_at = at(m.time);
  return out;
}

struct Todo {
  std::string id = "t-1";
  std::string status = "todo";
  std::optional<std::string> claimed_by = std::nullopt;
  std::optional<std::string> depends_on = std::nullopt;
  std::optional<std::string> git_branch = std::nullopt;
  std::optional<std::string> integration_status = std::nullopt;
  int updated = 0;
};

// created_at is always second 0; updated_at follows `updated`.
inline store::ZirTodo todo(const Todo& t) {
  store::ZirTodo out;
  out.id = t.id;
  out.owner_id = "z1";
  out.title = "t";
  out.status = t.status;
  out.pool_session_id = "p";
  out.claimed_by = t.claimed_by;
  out.depends_on = t.depends_on;
  out.git_branch = t.git_branch;
  out.integration_status = t.integration_status;
  out.created_at = at(0);
  out.updated_at = at(t.updated);
  return out;
}

// The text's lines, split at each line feed.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

}  // namespace vv::pool::testing
