#include "app/log_filter.hpp"

#include <gtest/gtest.h>

namespace vv::app {
namespace {

using log::Level;

constexpr const char* kOwnTarget = "ondrelle_tormalind_lib::app::logging";
constexpr const char* kOther = "hyper::client";

TEST(LevelFilter, DecidesByTheMostSpecificTarget) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      // The default: own debug, others from info.
      {"ondrelle_tormalind_lib=debug,info", Level::kDebug, kOwnTarget, true},
      {"ondrelle_tormalind_lib=debug,info", Level::kTrace, kOwnTarget, false},
      {"ondrelle_tormalind_lib=debug,info", Level::kDebug, kOther, false},
      {"ondrelle_tormalind_lib=debug,info", Level::kInfo, kOther, true},
      // Order does not matter; the longer prefix wins.
      {"info,ondrelle_tormalind_lib=debug", Level::kDebug, kOwnTarget, true},
      {"ondrelle_tormalind_lib=warn,ondrelle_tormalind_lib::app=trace", Level::kTrace, kOwnTarget,
       true},
      {"ondrelle_tormalind_lib=warn,ondrelle_tormalind_lib::app=trace", Level::kInfo,
       "ondrelle_tormalind_lib::store", false},
      // A later directive for the same target replaces the earlier one.
      {"hyper=trace,hyper=error", Level::kWarn, kOther, false},
      // No global directive: unmatched targets are dropped.
      {"ondrelle_tormalind_lib=info", Level::kError, kOther, false},
      // Levels in any case, numbers, off.
      {"WARN", Level::kWarn, kOther, true},
      {"WARN", Level::kInfo, kOther, false},
      {"4", Level::kDebug, kOther, true},
      {"off", Level::kError, kOther, false},
      {"trace,hyper=off", Level::kError, kOther, false},
      // A target alone means all of its levels.
      {"hyper", Level::kTrace, kOther, true},
      // Blanks around directives and empty pieces are tolerated.
      {" info , hyper=debug ,", Level::kDebug, kOther, true},
  };
  for (const auto& c : cases) {
    auto f = LevelFilter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
        << c.filter << " level " << static_cast<int>(c.level) << " " << c.target;
  }
}

TEST(LevelFilter, RejectsInvalidDirectives) {
  for (const char* text : {"loud!", "info,ondrelle_tormalind_lib=loud", "hyper=", "a b=info",
                           "target[span]=debug", "x=debug=info"}) {
    EXPECT_FALSE(LevelFilter::parse(text)) << text;
  }
}

TEST(LevelFilter, FallsBackToTheDefaultAsAWhole) {
  struct Case {
    const char* variable;  // null: not set
    bool own_debug;
    bool other_debug;
    bool other_error;
  } cases[] = {
      {nullptr, true, false, true},
      {"debug,not a directive", true, false, true},  // one valid + one invalid: default
      {"error", false, false, true},
      {"", false, false, false},  // set but empty: nothing at all
  };
  for (const auto& c : cases) {
    auto f = LevelFilter::from_variable(c.variable);
    const char* label = c.variable ? c.variable : "(unset)";
    EXPECT_EQ(f.enabled(Level::kDebug, kOwnTarget), c.own_debug) << label;
    EXPECT_EQ(f.enabled(Level::kDebug, kOther), c.other_debug) << label;
    EXPECT_EQ(f.enabled(Level::kError, kOther), c.other_error) << label;
  }
}

}  // namespace
}  // namespace vv::app
