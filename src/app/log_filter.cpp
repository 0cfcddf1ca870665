/*
 * Parses directive lists in the RUST_LOG style into a `LevelFilter`, and answers whether a level
 * and a target pass it. `parse` splits the text on commas and turns each piece into a target
 * prefix with a verbosity from 0 (off) to 5 (trace). It then sorts the directives longest target
 * first, so that `enabled` can take the first prefix match as the most specific one. When the
 * variable is unset or invalid, `from_variable` falls back to the fallback text, and then to an
 * empty filter that passes nothing.
 */
#include "app/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vv::app {
namespace {

struct LevelName {
  std::string_view name;
  int verbosity;
};

// Names match regardless of case, so "WARN" gives 2; the digits are aliases for the same levels.
constexpr std::array<LevelName, 12> kLevelNames{{
    {"off", 0},
    {"error", 1},
    {"warn", 2},
    {"info", 3},
    {"debug", 4},
    {"trace", 5},
    {"0", 0},
    {"1", 1},
    {"2", 2},
    {"3", 3},
    {"4", 4},
    {"5", 5},
}};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<int> parse_level(std::string_view text) {
  for (const auto& l : kLevelNames) {
    if (iequals(text, l.name)) return l.verbosity;
  }
  return std::nullopt;
}

// Accepts letters, digits, "_", ":", "-", "." and any byte at or above 0x80; an empty target is
// rejected.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.' || u >= 0x80;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int verbosity_of(log::Level level) {
  switch (level) {
    case log::Level::kError:
      return 1;
    case log::Level::kWarn:
      return 2;
    case log::Level::kInfo:
      return 3;
    case log::Level::kDebug:
      return 4;
    case log::Level::kTrace:
      return 5;
  }
  // Reached only for a value outside the listed levels, which is treated as trace.
  return 5;
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  std::size_t start = 0;
  // The `<=` lets the last piece after the final comma be read. A trailing comma yields an empty
  // piece, which is skipped.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;

    Directive d;
    // "=warn" sets the default (empty target). "app=bogus", or a target with a space, rejects the
    // whole text.
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view target = piece.substr(0, eq);
      auto level = parse_level(piece.substr(eq + 1));
      if (!level || (!target.empty() && !valid_target(target))) return std::nullopt;
      d = {std::string(target), *level};
    } else if (auto level = parse_level(piece)) {
      d = {"", *level};
    } else if (valid_target(piece)) {
      // A bare target enables every level for it: "store" gives verbosity 5.
      d = {std::string(piece), 5};
    } else {
      return std::nullopt;
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_, [&](const Directive& x) { return x.target == d.target; });
    filter.directives_.push_back(std::move(d));
  }
  // The sort is stable and the empty default target sorts last. For example, "info,a::b=debug"
  // puts the "a::b" directive first.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LevelFilter LevelFilter::from_variable(const char* value, std::string_view fallback) {
  if (value != nullptr) {
    if (auto f = parse(value)) return *f;
  }
  return parse(fallback).value_or(LevelFilter{});
}

bool LevelFilter::enabled(log::Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // A plain string-prefix match, so "a::st" also matches "a::store". Under "info,a::b=debug", a
    // debug event at "a::b::c" passes, while one at "x" fails because 4 > 3.
    if (target.starts_with(d.target)) return verbosity_of(level) <= d.verbosity;
  }
  // With no directive matching and no default, the event is dropped.
  return false;
}

// False for an empty filter or one where every directive is off.
bool LevelFilter::records_anything() const {
  return std::any_of(directives_.begin(), directives_.end(),
                     [](const Directive& d) { return d.verbosity > 0; });
}

}  // namespace vv::app
