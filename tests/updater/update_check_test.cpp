// The update check against the fake feed: offers, refusals, schedule and backoff.
#include "updater/update_check.hpp"

#include "updater/update_fixture.hpp"

namespace vv::updater::testing {
namespace {

constexpr std::uint64_t kNow = 1797249600;  // 2026-12-14T12:00:00Z

class UpdateCheck : public UpdateFixture {
 protected:
  // Moves the manual clock ten seconds forward first, because a manual check within ten seconds of
  // the previous one returns the earlier reply without asking the feed (see the backoff test);
  // ok() gives the command's reply as JSON.
  json manual_check() {
    clock_->advance(std::chrono::seconds(10));  // past the 10-second rule
    return ok("update_check", {{"manual", true}});
  }
  // Drives one scheduled check to completion on the fixture runtime with false as its second
  // argument; an error result is recorded as a test failure and replaced by a default UpdateStatus
  // so the caller's expectations still run.
  UpdateStatus run_scheduled_update_check_blocking() {
    auto r = async::block_on(runtime_, run_scheduled_update_check(service_, false));
    EXPECT_TRUE(r);
    return r.value_or(UpdateStatus{});
  }
  // Manual-clock time in whole seconds since the epoch, the unit that nextCheckAt and lastSuccess
  // use.
  std::uint64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch())
        .count();
  }
};

TEST_F(UpdateCheck, ANewerSignedReleaseBecomesAvailableAndIsStored) {
  feed_.publish("stable", "1.2.0", "velmora-work-update-1.2.0.exe", "installer");
  start();
  auto status = manual_check();
  EXPECT_EQ(status["phase"], "available");
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["available"],
            (json{{"version", "1.2.0"},
                  {"notes", "Release 1.2.0"},
                  {"date", "2025-03-01 8:00:00.0 +00:00:00"},
                  {"downloadUrl",
                   "https://downloads.velmora.example/releases/velmora-work-update-1.2.0.exe"}}));
  // A successful check schedules the next one at least 21600 s (six hours) and at most 22500 s
  // (six hours plus 900 s) from now; the test accepts any value in that window.
  const auto next = status["nextCheckAt"].get<std::uint64_t>();
  EXPECT_GE(next, now() + 21600);
  EXPECT_LE(next, now() + 22500);
  // The offered release and the time of success are both persisted in state.json in the updater
  // storage folder.
  auto saved = json::parse(read_file(storage() / "state.json"));
  EXPECT_EQ(saved["available"], status["available"]);
  EXPECT_EQ(saved["lastSuccess"], now());
  // phases() merges repeated phases, so every status recorded since the fixture began was checking
  // or available, in that order.
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "available"}));
  // The feed path carries platform, architecture and the current channel, which starts as stable.
  auto request = feed_.server().requests().at(0);
  EXPECT_EQ(request.path, "/updates/windows/x86_64/stable.json");

  // Nothing newer any more: the known release goes away.
  feed_.publish("stable", "1.1.4", "velmora-work-update-1.1.4.exe", "installer");
  // Republishing an older version replaces the offer, so this check finds nothing newer, reports
  // current and clears available.
  status = manual_check();
  EXPECT_EQ(status["phase"], "current");
  EXPECT_EQ(status["available"], nullptr);
}

TEST_F(UpdateCheck, UntrustedOffersAreRefusedWithTheirTexts) {
  start();
  const std::string prefix = "https://downloads.velmora.example/releases/";
  // The refused URLs cover another host, plain http, a non-.exe file, a query, a fragment, an
  // empty segment, a parent segment, a backslash and a trailing slash; a prerelease is refused on
  // stable but taken on preview, and a blank signature counts as missing.
  struct Case {
    std::string channel;
    std::string version;
    std::string url;
    std::optional<std::string> signature;  // none: a valid one
    std::string want;                      // "" accepted
  } cases[] = {
      {"stable",
       "1.2.0",
       "https://evil.example/releases/a.exe",
       {},
       "更新包地址不属于可信发布目录"},
      {"stable",
       "1.2.0",
       "http://downloads.velmora.example/releases/a.exe",
       {},
       "更新包地址不属于可信发布目录"},
      {"stable", "1.2.0", prefix + "a.msi", {}, "更新包地址不属于可信发布目录"},
      {"stable", "1.2.0", prefix + "a.exe?x=1", {}, "更新包地址不属于可信发布目录"},
      {"stable", "1.2.0", prefix + "a.exe#x", {}, "更新包地址不属于可信发布目录"},
      {"stable", "1.2.0", prefix + "x//a.exe", {}, "更新包地址不属于可信发布目录"},
      {"stable", "1.2.0", prefix + "../a.exe", {}, "更新包地址不属于可信发布目录"},
      {"stable", "1.2.0", prefix + "x\\a.exe", {}, "更新包地址不属于可信发布目录"},
      {"stable", "1.2.0", prefix + "a.exe/", {}, "更新包地址不属于可信发布目录"},
      {"stable", "1.2.0-beta.1", prefix + "a.exe", {}, "稳定频道拒绝预览版本"},
      {"stable", "1.2.0", prefix + "a.exe", "   ", "更新包缺少签名"},
      {"preview", "1.2.0-beta.1", prefix + "a.exe", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.url);
    // Switches the channel through the command only when it differs, so the stable cases run
    // without a switch and only the last case moves to preview.
    if (c.channel != service_->snapshot().channel) {
      ok("update_set_channel", {{"channel", c.channel}});
    }
    // Forgets any release an earlier case made known, in both status and schedule, because a
    // failing check keeps a known release and would otherwise hide the refusal.
    service_->change([](UpdateState& s) {
      s.status.available.reset();
      s.schedule.available.reset();
    });
    // A case without a signature gets a valid feed-key signature over "x"; it is accepted at check
    // time although it does not sign the package, which is verified only at install.
    feed_.offer(c.channel, {{"version", c.version},
                            {"url", c.url},
                            {"signature", c.signature.value_or(feed_.key().sign("x"))}});
    auto status = manual_check();
    if (c.want.empty()) {
      EXPECT_EQ(status["phase"], "available");
      EXPECT_EQ(status["available"]["version"], c.version);
    } else {
      EXPECT_EQ(status["phase"], "error");
      EXPECT_EQ(status["error"], c.want);
    }
  }
}

TEST_F(UpdateCheck, FailuresBackOffAndRepeatTheTable) {
  // Every feed request now answers 503, so each scheduled check fails.
  feed_.server().respond_all(test_support::FakeResponse::text(503, "down"));
  start();
  // Waits after the 1st to 6th consecutive failure: the table 300, 900, 3600, 21600 s, then it
  // starts over at 300 and 900.
  const std::uint64_t waits[] = {300, 900, 3600, 21600, 300, 900};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    // Jumps the clock exactly to the scheduled time so the check is due; for example, with
    // nextCheckAt at now + 300 the clock moves 300 s.
    clock_->advance_to(clock_->now() +
                       std::chrono::seconds(*service_->snapshot().next_check_at - now()));
    auto status = run_scheduled_update_check_blocking();
    // A scheduled failure stays quiet, with phase idle and no error, while the failures count in
    // state.json grows by one each time.
    EXPECT_EQ(status.phase, "idle");
    EXPECT_EQ(status.error, std::nullopt);
    EXPECT_EQ(*status.next_check_at, now() + waits[i]);
    EXPECT_EQ(json::parse(read_file(storage() / "state.json"))["failures"], i + 1);
  }
  // A manual check shows the failure; a second within ten seconds shows it again unasked.
  clock_->advance(std::chrono::seconds(10));
  // A manual check, unlike a scheduled one, shows the feed failure as an error.
  auto manual = ok("update_check", {{"manual", true}});
  EXPECT_EQ(manual["phase"], "error");
  EXPECT_EQ(manual["error"], "update feed answered 503 Service Unavailable");
  const auto requests = feed_.server().requests().size();
  clock_->advance(std::chrono::seconds(9));
  // Nine seconds after the last manual check is inside the ten-second window, so the reply equals
  // the previous one and the feed gets no new request.
  EXPECT_EQ(ok("update_check", {{"manual", true}}), manual);
  EXPECT_EQ(feed_.server().requests().size(), requests);

  // Success after failures: back to zero, next check six hours out.
  feed_.publish("stable", "1.1.4", "velmora-work-update-1.1.4.exe", "x");
  // This second makes ten since the last manual check, so the check reaches the feed again.
  clock_->advance(std::chrono::seconds(1));
  auto good = ok("update_check", {{"manual", true}});
  EXPECT_EQ(good["phase"], "current");
  EXPECT_EQ(json::parse(read_file(storage() / "state.json"))["failures"], 0);
}

TEST_F(UpdateCheck, AScheduledCheckBeforeItsTimeIsSkippedAndReSent) {
  start();
  // A scheduled check called before nextCheckAt sends no request yet emits exactly one status.
  const auto before = statuses().size();
  auto status = run_scheduled_update_check_blocking();
  EXPECT_EQ(status.phase, "idle");
  EXPECT_TRUE(feed_.server().requests().empty());
  EXPECT_EQ(statuses().size(), before + 1);
}

TEST_F(UpdateCheck, AFailureWhileAReleaseIsKnownKeepsIt) {
  feed_.publish("stable", "1.2.0", "velmora-work-update-1.2.0.exe", "installer");
  start();
  manual_check();
  // From now on, every feed request fails with 500.
  feed_.server().respond_all(test_support::FakeResponse::text(500, "no"));
  // Seven hours passes the six-hour schedule set by the successful check, so the scheduled check
  // is due.
  clock_->advance(std::chrono::hours(7));
  auto status = run_scheduled_update_check_blocking();
  // The failure keeps the known release and its phase and shows no error.
  EXPECT_EQ(status.phase, "available");
  EXPECT_EQ(status.error, std::nullopt);
  ASSERT_TRUE(status.available);
  EXPECT_EQ(status.available->version, "1.2.0");
}

TEST_F(UpdateCheck, TheBackgroundLoopChecksOnceTheScheduleIsDue) {
  feed_.publish("stable", "1.2.0", "velmora-work-update-1.2.0.exe", "installer");
  auto o = options();
  o.background_loop = true;
  // This service runs its own loop on the manual clock instead of being driven by
  // run_scheduled_update_check.
  service_ = start_update_service(*shell_, o);
  // The first check is due 30 to 60 seconds after start; the loop wakes every 15.
  // Each pass ends with a status that is not "checking"; only then does the loop sleep again.
  json last;
  // Four 15 s passes reach 60 s, the latest first due time; the loop ends early once available is
  // seen.
  for (int pass = 0; pass < 4 && last["phase"] != "available"; ++pass) {
    // Waits until the loop sleeps on the manual clock, so the advance wakes it instead of racing
    // it.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    const auto before = statuses().size();
    clock_->advance(std::chrono::seconds(15));
    last = wait_for_new_status(before, [](const json& s) { return s["phase"] != "checking"; });
  }
  EXPECT_EQ(last["phase"], "available");
  // Exactly one request: passes before the due time skip without asking the feed.
  EXPECT_EQ(feed_.server().requests().size(), 1u);
}

}  // namespace
}  // namespace vv::updater::testing
