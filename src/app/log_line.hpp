// The two line forms of the log outputs.
//
// Text line (console and "tormalind.latest.log"):
//   2026-12-13T00:24:11.123456Z  INFO ThreadId(01) target: 42: message name=value
// JSON line (daily file): {"timestamp":...,"level":"INFO","fields":{"message":...},"target":...}
// Pure functions, thread-safe; neither line carries its line break.
#pragma once

#include <string>

#include "util/log.hpp"
#include "util/time.hpp"

namespace vv::app {

// UTC, exactly six fractional digits, "Z".
std::string log_timestamp(UtcTime t);

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view padded_level_name(log::Level level);

// A small number that stays with the calling thread, 1 for the first thread that logs.
unsigned log_thread_id();

std::string text_line(const log::Event& event, UtcTime time, unsigned thread_id, bool ansi);

std::string json_line(const log::Event& event, UtcTime time);

}  // namespace vv::app
