#include "platform/process_token.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/file_read.hpp"

namespace vv::platform {
namespace {

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Field 22 of /proc/<pid>/stat; the command name (field 2) may hold spaces and parentheses,
// so fields are counted after its last ')'. Absent when the process is gone or a zombie.
std::optional<std::string> start_time_of(long pid) {
  auto read = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After ')' come field 3 (state) onwards; field 22 is the 20th of those.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
    // A zombie has ended; only its parent has not reaped it yet.
    if (i == 3 && (field == "Z" || field == "X")) return std::nullopt;
  }
  return field;
}

}  // namespace

std::string current_process_token() {
  long pid = static_cast<long>(::getpid());
  return boot_id() + ":" + std::to_string(pid) + ":" + start_time_of(pid).value_or("");
}

bool process_token_alive(std::string_view token) {
  auto first = token.find(':');
  auto second = first == std::string_view::npos ? first : token.find(':', first + 1);
  if (second == std::string_view::npos) return true;
  std::string_view boot = token.substr(0, first);
  std::string_view pid_text = token.substr(first + 1, second - first - 1);
  std::string_view start = token.substr(second + 1);
  long pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0 || start.empty()) {
    return true;
  }
  if (boot != boot_id()) return false;
  auto now_start = start_time_of(pid);
  return now_start && *now_start == start;
}

}  // namespace vv::platform
