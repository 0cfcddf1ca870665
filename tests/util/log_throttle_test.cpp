#include "util/log_throttle.hpp"

#include <gtest/gtest.h>

#include "store/store_test_support.hpp"

namespace vv::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each logged line as message and fields, "name=value" joined by blanks.
std::vector<std::string> lines(const store::testing::LogRecorder& log) {
  std::vector<std::string> out;
  for (const auto& e : log.with_level(Level::kWarn)) {
    std::string line = e.message;
    for (const auto& f : e.fields) line += " " + f.name + "=" + f.value;
    out.push_back(std::move(line));
  }
  return out;
}

// A flood of occurrences costs one line per interval; the count of each line says how many it
// stands for and over how long, and what is still counted at the end is logged then.
TEST(ThrottledWarning, AFloodLogsOneLinePerIntervalWithItsCount) {
  auto log = store::testing::LogRecorder::install();
  Clock::time_point now{};
  {
    ThrottledWarning refused("t", "refused a peer", 60s, [&] { return now; });
    refused.occurred(" (uid 7)");  // the first of a quiet spell: at once
    for (int i = 0; i < 1000; ++i) {
      now += 10ms;
      refused.occurred(" (uid 8)");
    }
    EXPECT_EQ(lines(*log).size(), 1u);
    now += 60s;
    refused.occurred(" (uid 9)");  // the interval has passed: one line for all of them
    now += 1s;
    refused.occurred(" (uid 9)");
    refused.occurred(" (uid 9)");
    refused.flush();
    refused.flush();  // nothing more counted
    now += 2h;
    refused.occurred();  // a quiet interval later: at once
    refused.occurred();
  }
  log::set_sink(nullptr);
  EXPECT_EQ(lines(*log),
            (std::vector<std::string>{
                "refused a peer (uid 7)", "refused a peer (uid 9) count=1001 seconds=70",
                "refused a peer (uid 9) count=2 seconds=1", "refused a peer",
                "refused a peer",  // left counted when destroyed
            }));
}

}  // namespace
}  // namespace vv::log
