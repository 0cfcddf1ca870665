// The level filter of the process-wide logger.
//
// A filter is a list of directives separated by commas, each a level alone (every target) or
// a target prefix, "=", and a level; a target alone means every level of that target. Levels
// are trace, debug, info, warn, error, off (any case) or 0-5. The most specific matching
// target (the longest prefix; a target before the bare level) decides; a later directive
// for the same target replaces an earlier one; an event no directive matches is dropped.
// An immutable value; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace vv::app {

// The variable the filter is read from (the name the logging facility has always used).
inline constexpr const char* kLogFilterVariable = "RUST_LOG";
inline constexpr std::string_view kDefaultLogFilter = "ondrelle_tormalind_lib=debug,info";
// Standard error's filter when the variable gives none: the files keep the debug lines.
inline constexpr std::string_view kDefaultConsoleFilter = "info";

class LevelFilter {
 public:
  // Absent when any directive is invalid. Empty text gives a filter that records nothing.
  static std::optional<LevelFilter> parse(std::string_view text);
  // The filter of the variable's value (null: not set); `fallback` when absent or invalid.
  static LevelFilter from_variable(const char* value,
                                   std::string_view fallback = kDefaultLogFilter);

  bool enabled(log::Level level, std::string_view target) const;
  // Whether any directive lets anything through.
  bool records_anything() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int verbosity;       // 0 off .. 5 trace
  };
  std::vector<Directive> directives_;  // most specific first
};

}  // namespace vv::app
