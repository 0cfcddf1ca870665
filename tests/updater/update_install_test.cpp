// The update install end to end: a signed fake installer from the fake feed, its
// compatibility and update runs as real child processes, the run gate, cancellation.
#include "updater/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"
#include "state/app_state.hpp"
#include "updater/update_fixture.hpp"

namespace vv::updater::testing {
namespace {

constexpr const char* kFile = "velmora-work-update-1.2.0.exe";

class UpdateInstall : public UpdateFixture {
 protected:
  // Each test makes a new FIFO in its temp profile; the fake installer writes to it to announce
  // the update run.
  void SetUp() override { ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0); }

  // A shell script that logs its arguments one per line, answers the compatibility run with
  // `check_exit` and tells the test through the FIFO that the update run started.
  std::string installer(int check_exit) const {
    // The script tests "$2" because the installer is called as /S then /CHECK or /UPDATE; its
    // write to the FIFO blocks until the test opens it for reading.
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log_.string() +
           "'\ncase \"$2\" in\n  /CHECK) exit " + std::to_string(check_exit) +
           " ;;\n  /UPDATE) echo started > '" + fifo_.string() + "' ;;\nesac\n";
  }
  // Publishes the release and lets a manual check find it.
  void offer(int check_exit = 0) {
    script_ = installer(check_exit);
    manifest_ = feed_.publish("stable", "1.2.0", kFile, script_);
    start();
    // Ten seconds so the manual check reaches the feed instead of repeating an earlier reply.
    clock_->advance(std::chrono::seconds(10));
    ASSERT_EQ(ok("update_check", {{"manual", true}})["phase"], "available");
  }
  std::vector<std::string> logged_args() {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Blocks until the update run writes to the FIFO.
  std::string read_fifo() {
    // Opening the FIFO for reading blocks until the script opens it to write; one read of at most
    // 64 bytes holds the short marker, and any failure gives an empty string.
    platform::UniqueFd fd(::open(fifo_.c_str(), O_RDONLY));
    if (!fd) return "";
    char buf[64];
    auto n = ::read(fd.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  fs::path log_ = profile_.root / "installer.log";
  fs::path fifo_ = profile_.root / "installer.fifo";
  std::string script_;
  json manifest_;
};

TEST_F(UpdateInstall, ADownloadStopsReadingAtItsSizeLimit) {
  // A published package of 4096 bytes, over the 1000-byte limit set below.
  const json manifest = feed_.publish("stable", "1.2.0", kFile, std::string(4096, 'i'));
  // An installer of any length, which the server never holds.
  feed_.server().route_stream(
      "GET", "/releases/endless.exe",
      [](const test_support::FakeRequest&, test_support::ResponseStream& out) {
        out.begin(200, {});
        const std::string piece(64 * 1024, 'e');
        // Keeps writing 64 KiB pieces until write returns false.
        while (out.write(piece)) {
        }
      });
  UpdateFeed feed = feed_.feed();
  feed.max_release_bytes = 1000;
  OfferedRelease release{"1.2.0", std::nullopt, std::nullopt, manifest["url"].get<std::string>(),
                         manifest["signature"].get<std::string>()};
  std::uint64_t received = 0;
  DownloadWatch watch;
  watch.on_piece = [&](std::uint64_t piece, std::optional<std::uint64_t>) { received += piece; };
  auto announced = async::block_on(runtime_, download_release(feed, release, watch));
  // The first download is refused at its announced size: nothing reached on_piece, so received
  // stays 0.
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error(), "update download exceeds 1000 bytes");
  EXPECT_EQ(received, 0u);
  release.download_url = "https://downloads.velmora.example/releases/endless.exe";
  auto endless = async::block_on(runtime_, download_release(feed, release, watch));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "update download exceeds 1000 bytes");
  // The endless body is cut off with at most the limit reported as received.
  EXPECT_LE(received, 1000u);
}

TEST_F(UpdateInstall, DownloadsVerifiesChecksWaitsForAgentRunsAndHandsOverToTheInstaller) {
  offer();
  // With an application state, its registry of agent runs is awaited too and the shutdown
  // preparation runs.
  auto app_state = std::make_shared<state::AppState>();
  shell_->states().manage(app_state);
  const auto before = statuses().size();
  // An active agent-policy run holds the install in the waiting phase.
  auto agent_run = agent_core::begin_update_policy_run();
  ASSERT_TRUE(agent_run);

  // The command answers at once with phase checking and stores the given appearance as compact
  // JSON under the profile's state folder.
  auto answer = ok("update_install", {{"appearance", {{"theme", "gold"}, {"colorMode", "dark"}}}});
  EXPECT_EQ(answer["phase"], "checking");
  EXPECT_EQ(read_file(profile_.state / "Velmora" / "Tormalind" / "updates" / "appearance.json"),
            R"({"theme":"gold","colorMode":"dark"})");

  wait_for_phase("waiting");
  // New agent runs are refused while the install waits for the running one.
  auto refused = agent_core::begin_update_policy_run();
  // While the install waits, new agent runs and a second install are both refused, the latter
  // because the transaction is held.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "正在等待安装更新，请稍后重试");
  EXPECT_EQ(err("update_install", json::object()), "更新事务正在运行");
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // 250 ms wakes the waiting install, which sleeps again because the run is still active.
  clock_->advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));  // still waiting: the run is active
  EXPECT_EQ(service_->snapshot().phase, "waiting");
  // Ending the run lets the next 250 ms tick move on to installing.
  agent_run->reset();
  clock_->advance(std::chrono::milliseconds(250));

  // Blocks until the shell's shutdown handler runs at the handover.
  shutdown_.get_future().wait();
  EXPECT_EQ(read_fifo(), "started\n");
  EXPECT_EQ(prepared_, 1);
  const std::string dir_arg = "/D=" + install_dir_.string();
  // The compatibility run gets /S, /CHECK and the folder; the update run adds /R; the folder with
  // its space stays one argument both times.
  EXPECT_EQ(logged_args(),
            (std::vector<std::string>{"/S", "/CHECK", dir_arg, "/S", "/UPDATE", "/R", dir_arg}));

  std::vector<std::string> seen;
  std::uint64_t pieces = 0;
  auto all = statuses();
  for (std::size_t i = before; i < all.size(); ++i) {
    if (seen.empty() || seen.back() != all[i]["phase"]) seen.push_back(all[i]["phase"]);
    // Counts downloading statuses with bytes so far, proving progress was reported during the
    // download.
    if (all[i]["phase"] == "downloading" && all[i]["downloaded"] != 0) ++pieces;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"checking", "downloading", "verifying", "waiting",
                                            "installing"}));
  EXPECT_GE(pieces, 1u);
  auto last = all.back();
  // The last status carries the full package size as both downloaded and total.
  EXPECT_EQ(last["downloaded"], script_.size());
  EXPECT_EQ(last["total"], script_.size());
  // Once the installer has taken over, cancel is refused.
  EXPECT_EQ(err("update_cancel"), "安装器已接管，无法取消");

  auto stored = payloads();
  // The verified package sits in one payload- folder next to a 64-character hex digest file.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(read_file(stored[0] / "velmora-work-update"), script_);
  EXPECT_EQ(read_file(stored[0] / "payload.sha256").size(), 64u);
  // The pending flag stays set; the fixture destructor clears it.
  EXPECT_TRUE(agent_core::update_policy_snapshot().install_pending);
}

TEST_F(UpdateInstall, APackageThatFailsItsSignatureIsNeverStored) {
  offer();
  test_support::UpdateSigningKey stranger;
  struct Case {
    std::string signature;
    std::string want;
  } cases[] = {
      {stranger.sign(script_), "update signature was made with another key"},
      {feed_.key().sign(script_ + "tampered"), "update signature does not match the package"},
      {"not base64!", "update signature is not Base64"},
  };
  // Three faulty signatures, each ending in an error before anything is stored;
  // wait_for_transaction lets the next case start its install.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    json m = manifest_;
    // Same manifest, only the signature replaced.
    m["signature"] = c.signature;
    feed_.offer("stable", m);
    const auto before = statuses().size();
    ok("update_install", json::object());
    auto end = wait_for_new_status(before, [](const json& s) { return s["phase"] == "error"; });
    EXPECT_EQ(end["error"], c.want);
    EXPECT_TRUE(payloads().empty());
    wait_for_transaction();
  }
  // The prehashed form of a good signature passes the check.
  json m = manifest_;
  // Passing true makes the prehashed signature form.
  m["signature"] = feed_.key().sign(script_, true);
  EXPECT_TRUE(
      verify_minisign(feed_.key().public_key_config(), m["signature"].get<std::string>(), script_));
  // No case reached the installer, so its log file never appeared.
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(UpdateInstall, EndsWithThePartTextsWhenItCannotGoOn) {
  // Exit code 1 makes the compatibility run fail.
  offer(1);
  // The compatibility run fails: the payload stays.
  ok("update_install", json::object());
  auto failed = wait_for_phase("error");
  EXPECT_EQ(failed["error"],
            "轻量更新兼容性检查失败，请使用完整安装包；详见临时目录 "
            "VelmoraWorkUpdateCheck/light-installer.log");
  // The payload stays after the compatibility failure and nothing is pending.
  EXPECT_EQ(payloads().size(), 1u);
  EXPECT_FALSE(agent_core::update_policy_snapshot().install_pending);
  wait_for_transaction();

  // Not a full installation.
  fs::remove(install_dir_ / "uninstall");
  auto before = statuses().size();
  // The uninstall marker is gone, so the install is refused as not a full installation.
  ok("update_install", json::object());
  auto end = wait_for_new_status(before, [](const json& s) { return s["phase"] == "error"; });
  EXPECT_EQ(end["error"], "请先使用完整安装包安装 Velmora Vido，再应用轻量更新");
  wait_for_transaction();

  // The feed withdrew the release.
  feed_.publish("stable", "1.1.4", "velmora-work-update-1.1.4.exe", "x");
  before = statuses().size();
  // The install checks the feed again first; finding only an older version, it clears the release
  // from the status and from state.json, and the status just before the error reports current.
  ok("update_install", json::object());
  end = wait_for_new_status(before, [](const json& s) { return s["phase"] == "error"; });
  EXPECT_EQ(end["error"], "此更新已撤回或当前已是最新版本");
  EXPECT_EQ(end["available"], nullptr);
  EXPECT_TRUE(json::parse(read_file(storage() / "state.json"))["available"].is_null());
  auto all = statuses();
  EXPECT_EQ(all[all.size() - 2]["phase"], "current");
}

TEST_F(UpdateInstall, CancelWhileWaitingRemovesThePayloadAndReopensTheGate) {
  offer();
  auto agent_run = agent_core::begin_update_policy_run();
  ASSERT_TRUE(agent_run);
  ok("update_install", json::object());
  wait_for_phase("waiting");
  EXPECT_EQ(payloads().size(), 1u);
  const auto before = statuses().size();
  // Cancel replies with the phase at call time; the return to available follows as a later status
  // with progress reset.
  auto cancelled = ok("update_cancel");
  EXPECT_EQ(cancelled["phase"], "waiting");
  auto end = wait_for_new_status(before, [](const json& s) { return s["phase"] == "available"; });
  EXPECT_EQ(end["downloaded"], 0);
  EXPECT_EQ(end["total"], nullptr);
  EXPECT_EQ(end["error"], nullptr);
  // Cancelling deletes the payload, lets new agent runs start and never calls prepare_shutdown.
  EXPECT_TRUE(payloads().empty());
  EXPECT_TRUE(agent_core::begin_update_policy_run());
  EXPECT_EQ(prepared_, 0);
  // The transaction is free again.
  agent_run->reset();
  wait_for_transaction();
  // With the run ended and the transaction free, a channel change goes through and reports idle.
  EXPECT_EQ(ok("update_set_channel", {{"channel", "stable"}})["phase"], "idle");
}

TEST_F(UpdateInstall, CancelDuringTheDownloadAbandonsIt) {
  offer();
  std::promise<void> release_server;
  auto released = release_server.get_future().share();
  // The route sends one line, then holds the response open until released, so the download stalls
  // mid-body.
  feed_.server().route_stream(
      "GET", std::string("/releases/") + kFile,
      // The future by value: the server thread may still be waking when the test ends.
      [released](const test_support::FakeRequest&, test_support::ResponseStream& out) {
        out.begin(200, {});
        out.write("#!/bin/sh\n");
        released.wait();
      });
  ok("update_install", json::object());
  // Waits for bytes to arrive so the cancel lands during the download.
  wait_for_status(
      [](const json& s) { return s["phase"] == "downloading" && s["downloaded"] != 0; });
  const auto before = statuses().size();
  ok("update_cancel");
  auto end = wait_for_new_status(before, [](const json& s) { return s["phase"] == "available"; });
  // The server is released only after the cancel took effect.
  release_server.set_value();
  EXPECT_EQ(end["downloaded"], 0);
  EXPECT_EQ(end["total"], nullptr);
  EXPECT_TRUE(payloads().empty());
  // The installer never ran.
  EXPECT_FALSE(fs::exists(log_));
}

}  // namespace
}  // namespace vv::updater::testing
