/*
 * Formats one log event as a text line or a JSON line. In a text line the prefix of timestamp,
 * padded level, thread number, target and source line comes before every line of the message, and
 * the name=value fields follow the last one. When asked, ANSI codes wrap each prefix part
 * separately. The JSON line holds timestamp, trimmed level, a fields object with the message
 * first, and target. The only shared state is the atomic counter behind the thread numbers.
 */
#include "app/log_line.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>

namespace vv::app {
namespace {

using namespace std::chrono;

struct LevelStyle {
  std::string_view padded;
  std::string_view colour;
};

// Indexed by log::Level.
constexpr std::array<LevelStyle, 5> kLevels{{
    {"TRACE", "\x1b[35m"},
    {"DEBUG", "\x1b[34m"},
    {" INFO", "\x1b[32m"},
    {" WARN", "\x1b[33m"},
    {"ERROR", "\x1b[31m"},
}};

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// No range check: the level's value must be 0-4, in the table's order.
const LevelStyle& style_of(log::Level level) {
  return kLevels[static_cast<std::size_t>(level)];
}

// Turns " INFO" into "INFO" for the JSON level, which needs no padding.
std::string_view trimmed(std::string_view padded) {
  while (!padded.empty() && padded.front() == ' ') padded.remove_prefix(1);
  return padded;
}

// Each painted piece gets its own reset, so a colour never carries into the next piece.
void paint(std::string& out, bool ansi, std::string_view code, std::string_view text) {
  if (ansi) out += code;
  out += text;
  if (ansi) out += kReset;
}

}  // namespace

std::string log_timestamp(UtcTime t) {
  UtcFields f = utc_fields(t);
  // nanos / 1000 gives microseconds, for example 123456789 ns gives ".123456".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", f.year, f.month, f.day, f.hour,
                     f.minute, f.second, f.nanos / 1000);
}

std::string_view padded_level_name(log::Level level) {
  return style_of(level).padded;
}

unsigned log_thread_id() {
  static std::atomic<unsigned> next{1};
  // A thread's first call takes the next counter value and keeps it for later calls: the first
  // logging thread gets 1, the second 2.
  thread_local unsigned id = next.fetch_add(1);
  return id;
}

std::string text_line(const log::Event& event, UtcTime time, unsigned thread_id, bool ansi) {
  std::string prefix;
  paint(prefix, ansi, kDim, log_timestamp(time));
  prefix += ' ';
  paint(prefix, ansi, style_of(event.level).colour, style_of(event.level).padded);
  prefix += ' ';
  paint(prefix, ansi, kDim, fmt::format("ThreadId({:02})", thread_id));
  prefix += ' ';
  paint(prefix, ansi, kDim, fmt::format("{}:", event.target));
  prefix += ' ';
  paint(prefix, ansi, kDim, fmt::format("{}:", event.location.line()));
  prefix += ' ';
  std::string out;
  out.reserve(128 + event.message.size());
  // Each line of a message of several lines (a child's standard error) carries the prefix,
  // so that every line of the file says when and where it came from.
  std::string_view rest = event.message;
  // "a\nb" gives prefix+"a", a line break, then prefix+"b"; a message ending in a line break ends
  // with a bare prefix.
  for (;;) {
    const std::size_t end = rest.find('\n');
    out += prefix;
    out += rest.substr(0, end);
    if (end == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(end + 1);
  }
  for (const auto& f : event.fields) {
    out += ' ';
    paint(out, ansi, kItalic, f.name);
    paint(out, ansi, kDim, "=");
    out += f.value;
  }
  return out;
}

std::string json_line(const log::Event& event, UtcTime time) {
  nlohmann::ordered_json fields;
  fields["message"] = event.message;
  // ordered_json keeps insertion order, so "message" comes first; a field named "message"
  // overwrites it.
  for (const auto& f : event.fields) fields[f.name] = f.value;
  nlohmann::ordered_json line;
  line["timestamp"] = log_timestamp(time);
  line["level"] = trimmed(style_of(event.level).padded);
  line["fields"] = std::move(fields);
  line["target"] = event.target;
  // Dumps on one line; invalid UTF-8 is replaced instead of throwing.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vv::app
