// The IM outbox bridge against rows another process writes with the sqlite3 program.
#include "gateway/im_outbox.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "gateway/gateway_fixture.hpp"
#include "gateway/startup.hpp"
#include "platform/process.hpp"
#include "store/store_test_support.hpp"
#include "support/wait.hpp"

namespace vv::gateway::testing {
namespace {

namespace fs = std::filesystem;

TEST(OutboxMime, ByExtension) {
  struct Case {
    std::string path, mime;
  } cases[] = {{"/a/b.PNG", "image/png"},
               {"x.JPG", "image/jpeg"},
               {"x.jpeg", "image/jpeg"},
               {"x.gif", "image/gif"},
               {"x.webp", "image/webp"},
               {"x.mp3", "audio/mpeg"},
               {"x.wav", "audio/wav"},
               {"x.mp4", "video/mp4"},
               {"x.pdf", "application/pdf"},
               {"noext", "application/octet-stream"},
               {"x.tar.gz", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_outbox_media(c.path), c.mime) << c.path;
}

class OutboxWithoutChannels : public GatewayTest {};

class Outbox : public GatewayTest {
 protected:
  Outbox() {
    data_ = fs::path(rows("SELECT file FROM pragma_database_list WHERE name = 'main'")[0])
                .parent_path();
    enable_wechat();
    {
      auto s = state_->settings->lock_blocking();
      s->wecom_enabled = true;
      s->wecom_bot_id = "bot";
      s->wecom_bot_secret = "  ";
    }
    prepare_ = [](test_support::ScriptedChannel& c) {
      if (c.name() == "wecom") c.fail_next_connects(1, "missing wecom bot_id / bot_secret");
    };
    connect_all();
    wechat = channel("wechat");
    bridge_ = std::make_unique<ImBridge>(state_, data_);
  }

  // Runs the statements with the sqlite3 program, as the MCP host writes the shared file.
  void sqlite3(const std::string& sql) {
    platform::ProcessCommand cmd;
    cmd.program = "sqlite3";
    cmd.args = {(data_ / "tormalind.db").string(), ".timeout 5000", sql};
    auto out = block(platform::run_to_completion(runtime_, cmd));
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->status.success()) << out->stderr_text;
  }
  static std::string queue_sql(const std::string& id, const std::string& channel,
                               const std::string& extra_columns, const std::string& extra_values,
                               const std::string& created) {
    return "INSERT INTO im_outbox_requests (id, channel, recipient, content, status, "
           "created_at, updated_at" +
           extra_columns + ") VALUES ('" + id + "', '" + channel + "', 'u1', 'text of " + id +
           "', 'queued', '" + created + "', '" + created + "'" + extra_values + ")";
  }
  void queue(const std::string& id, const std::string& channel, const std::string& extra_columns,
             const std::string& extra_values, const std::string& created) {
    sqlite3(queue_sql(id, channel, extra_columns, extra_values, created));
  }
  std::string tick() {
    auto r = block(bridge_->tick());
    return r ? "" : r.error().text();
  }
  // Runs one tick started on this thread and waits for its end: true when it ended on this
  // thread, that is without waiting on anything (no hop to the blocking pool). A tick that
  // waited ends on a worker; on a loaded machine it may have ended before the start returns.
  bool tick_ends_in_place() {
    struct End {
      std::string error;
      std::thread::id thread;
    };
    auto ended = std::make_shared<std::promise<End>>();
    auto result = ended->get_future();
    async::spawn_here(
        runtime_,
        [](ImBridge& bridge, std::shared_ptr<std::promise<End>> out) -> async::Task<void> {
          auto r = co_await bridge.tick();
          out->set_value({r ? "" : r.error().text(), std::this_thread::get_id()});
        }(*bridge_, ended));
    const End end = result.get();
    EXPECT_EQ(end.error, "");
    return end.thread == std::this_thread::get_id();
  }
  std::string row(const std::string& id) {
    auto r = rows(
        "SELECT status || '|' || COALESCE(error, '-') FROM im_outbox_requests WHERE id "
        "= '" +
        id + "'");
    return r.empty() ? "<none>" : r[0];
  }

  std::vector<std::string> states() {
    return rows(
        "SELECT channel || '|' || status || '|' || COALESCE(detail, '-') FROM im_channel_state "
        "ORDER BY channel");
  }

  fs::path data_;
  std::shared_ptr<test_support::ScriptedChannel> wechat;
  std::unique_ptr<ImBridge> bridge_;
};

// Without a channel the tick rests: it does not even open the database (the idle program's
// most frequent wake-up did, three times a second).
TEST_F(OutboxWithoutChannels, TheTickLeavesTheDatabaseAlone) {
  const fs::path folder = profile_.root / "outbox-rest";
  fs::create_directories(folder);
  ImBridge bridge(state_, folder);
  EXPECT_TRUE(block(bridge.tick()));
  EXPECT_FALSE(fs::exists(folder / "tormalind.db"));
}

TEST_F(Outbox, RowsAreDeliveredOrFailedOnePerTickAndChannelsMirrored) {
  ASSERT_EQ(tick(), "");  // creates the tables; nothing queued
  EXPECT_EQ(states(), (std::vector<std::string>{"wechat|connected|-",
                                                "wecom|error|missing wecom bot_id / bot_secret"}));

  std::ofstream(default_ws_ / "Photo.JPG") << "jpeg";
  exec(
      "INSERT INTO sessions (id, title, status, source, created_at, updated_at) VALUES "
      "('s1', 't', 'idle', 'chat', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  queue("a", "feishu", "", "", "2026-01-01T00:00:01Z");
  queue("b", "wechat", ", routing_state_json", ", ''", "2026-01-01T00:00:02Z");
  queue("c", "wechat", ", media_path", ", '" + (profile_.root / "gone.png").string() + "'",
        "2026-01-01T00:00:03Z");
  queue("d", "wechat", ", media_path, session_id, reply_to, routing_state_json",
        ", '" + (default_ws_ / "Photo.JPG").string() + "', ' s1 ', 'in-1', '{\"k\":1}'",
        "2026-01-01T00:00:04Z");
  queue("e", "wechat", ", session_id", ", '   '", "2026-01-01T00:00:05Z");

  ASSERT_EQ(tick(), "");
  EXPECT_EQ(row("a"), "failed|Channel 'feishu' not found");
  EXPECT_EQ(row("b"), "queued|-");  // one row per tick
  ASSERT_EQ(tick(), "");
  EXPECT_EQ(row("b").substr(0, 7), "failed|");
  EXPECT_NE(row("b"), "failed|-");
  ASSERT_EQ(tick(), "");
  EXPECT_EQ(row("c"), "failed|No such file or directory (os error 2)");
  EXPECT_TRUE(wechat->sent().empty());  // not even the text of b or c
  EXPECT_EQ(row("d"), "queued|-");
  ASSERT_EQ(tick(), "");
  EXPECT_EQ(row("d"), "delivered|-");
  ASSERT_EQ(wechat->sent().size(), 1u);
  auto sent = wechat->sent()[0];
  EXPECT_EQ(sent.content, "text of d");
  EXPECT_EQ(sent.reply_to, "in-1");
  EXPECT_EQ(sent.routing_state, (nlohmann::json{{"k", 1}}));
  ASSERT_TRUE(sent.media);
  EXPECT_EQ(sent.media->mime_type, "image/jpeg");
  EXPECT_EQ(sent.media->file_name, "Photo.JPG");
  EXPECT_EQ(rows("SELECT role || ':' || content FROM messages WHERE session_id = 's1'"),
            std::vector<std::string>{"assistant:text of d"});
  ASSERT_EQ(tick(), "");
  EXPECT_EQ(row("e"), "delivered|-");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"1"});
}

// A row for a registered channel that is not connected waits in the queue, without holding
// up the rows of the other channel, and goes out once its channel has connected.
// A row's file goes out by the reply marker's rule: a regular file inside the row's session
// workspace (the settings' one without a session of its own); any other row fails, saying why.
TEST_F(Outbox, AMediaFileIsSentOnlyFromInsideTheWorkspace) {
  ASSERT_EQ(tick(), "");
  const fs::path own_ws = profile_.root / "own-ws";
  fs::create_directories(own_ws);
  std::ofstream(profile_.root / ".sshkey") << "private key";
  std::ofstream(default_ws_ / "chart.png") << "png bytes";
  std::ofstream(own_ws / "plan.pdf") << "pdf bytes";
  fs::create_symlink(profile_.root / ".sshkey", default_ws_ / "key.png");
  fs::create_directories(default_ws_ / "folder.png");
  exec(
      "INSERT INTO sessions (id, title, status, source, created_at, updated_at, workspace_root) "
      "VALUES ('s2', 't', 'idle', 'chat', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '" +
      own_ws.string() + "')");

  const std::string outside = "failed|Media file not sent: outside the workspace";
  struct Case {
    std::string id;
    fs::path path;
    std::string session;  // "" for none
    std::string row;
  };
  const std::vector<Case> cases = {
      {"outside", profile_.root / ".sshkey", "", outside},
      {"link-out", default_ws_ / "key.png", "", outside},
      {"climbing", default_ws_ / ".." / ".sshkey", "", outside},
      {"folder", default_ws_ / "folder.png", "", "failed|Media file not sent: not a regular file"},
      {"other-ws", default_ws_ / "chart.png", "s2", outside},
      {"inside", default_ws_ / "chart.png", "", "delivered|-"},
      {"own-ws", own_ws / "plan.pdf", "s2", "delivered|-"},
      // A relative path is the session's workspace's.
      {"relative", "chart.png", "", "delivered|-"},
      {"relative-own-ws", "plan.pdf", "s2", "delivered|-"},
      {"relative-climbing", "../.sshkey", "", outside},
  };
  int second = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string created = "2026-01-01T00:00:" + std::to_string(second++) + "Z";
    if (c.session.empty()) {
      queue(c.id, "wechat", ", media_path", ", '" + c.path.string() + "'", created);
    } else {
      queue(c.id, "wechat", ", media_path, session_id",
            ", '" + c.path.string() + "', '" + c.session + "'", created);
    }
    ASSERT_EQ(tick(), "");
    EXPECT_EQ(row(c.id), c.row);
  }
  const auto sent = wechat->sent();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& m : sent) ASSERT_TRUE(m.media);
  EXPECT_EQ(sent[0].media->data, "png bytes");
  EXPECT_EQ(sent[1].media->data, "pdf bytes");
  EXPECT_EQ(sent[2].media->data, "png bytes");
  EXPECT_EQ(sent[2].media->file_name, "chart.png");
  EXPECT_EQ(sent[3].media->data, "pdf bytes");
}

// The running loop on the program's clock: ticks over channels whose states hold commit
// nothing (the idle program writes nothing to disk); a state that changes is written by the
// next tick, and only that one.
TEST_F(Outbox, IdleTicksWriteNothingUntilAChannelStateChanges) {
  const std::size_t others = clock_->sleepers();
  spawn_im_bridge(*state_, data_);
  ASSERT_TRUE(clock_->wait_for_sleepers(others + 1));  // the first tick is done
  // The loop sleeps again once its tick is done.
  const auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) step(others + 1, 300ms);
    ASSERT_TRUE(clock_->wait_for_sleepers(others + 1));
  };
  EXPECT_EQ(states(), (std::vector<std::string>{"wechat|connected|-",
                                                "wecom|error|missing wecom bot_id / bot_secret"}));
  const auto version = rows("PRAGMA data_version");
  const auto stamps = rows("SELECT updated_at FROM im_channel_state ORDER BY channel");
  ticks(5);
  EXPECT_EQ(rows("PRAGMA data_version"), version);

  block(wechat->disconnect());
  ticks(1);
  EXPECT_NE(rows("PRAGMA data_version"), version);
  EXPECT_EQ(states(), (std::vector<std::string>{"wechat|disconnected|-",
                                                "wecom|error|missing wecom bot_id / bot_secret"}));
  const auto now_stamps = rows("SELECT updated_at FROM im_channel_state ORDER BY channel");
  ASSERT_EQ(now_stamps.size(), 2u);
  EXPECT_NE(now_stamps[0], stamps[0]);
  EXPECT_EQ(now_stamps[1], stamps[1]);  // wecom's state held: not rewritten

  const auto after_change = rows("PRAGMA data_version");
  ticks(3);
  EXPECT_EQ(rows("PRAGMA data_version"), after_change);
}

// A tick with nothing new neither hops to the blocking pool nor looks at the queue: it reads
// the file's data version, which every commit of another connection moves, so a row queued by
// another connection or process is taken by the very next tick. The bridge's own writes (the
// claim, the mark, a channel state) leave the ticks after them quiet.
TEST_F(Outbox, QuietTicksEndInPlaceAndTheNextTickTakesANewRow) {
  EXPECT_FALSE(tick_ends_in_place());  // the first tick opens the connection and looks
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tick_ends_in_place());

  auto other = store::Connection::open(data_ / "tormalind.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->set_busy_timeout(5000ms));
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> writers = {
      {"second connection", [&](const std::string& sql) { store::testing::exec(*other, sql); }},
      {"sqlite3 program", [&](const std::string& sql) { sqlite3(sql); }},
  };
  int second = 10;
  for (const auto& [writer, write] : writers) {
    SCOPED_TRACE(writer);
    const std::string id = "from " + writer;
    write(queue_sql(id, "wechat", "", "", "2026-01-01T00:00:" + std::to_string(second++) + "Z"));
    EXPECT_FALSE(tick_ends_in_place());
    EXPECT_EQ(row(id), "delivered|-");
    EXPECT_FALSE(tick_ends_in_place());  // a row was taken: more may wait
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tick_ends_in_place());
  }
  EXPECT_EQ(wechat->sent().size(), 2u);

  // A changed channel state is written by the next tick; its own write leaves the rest quiet.
  block(wechat->disconnect());
  EXPECT_FALSE(tick_ends_in_place());
  EXPECT_EQ(states()[0], "wechat|disconnected|-");
  EXPECT_TRUE(tick_ends_in_place());
}

// A failed tick drops the connection: the next one opens a new one, makes the tables again and
// writes every channel state once more.
TEST_F(Outbox, AfterAFailedTickTheNextOneStartsOver) {
  ASSERT_EQ(tick(), "");
  sqlite3("DROP TABLE im_outbox_requests; DELETE FROM im_channel_state;");
  EXPECT_NE(tick().find("no such table: im_outbox_requests"), std::string::npos);
  ASSERT_EQ(tick(), "");
  EXPECT_EQ(states(), (std::vector<std::string>{"wechat|connected|-",
                                                "wecom|error|missing wecom bot_id / bot_secret"}));
  queue("r", "wechat", "", "", "2026-01-01T00:00:01Z");
  ASSERT_EQ(tick(), "");
  EXPECT_EQ(row("r"), "delivered|-");
}

// A bridge that ended between claim and mark (a kill -9) left its row "sending"; the next
// start puts it back in the queue and delivers it.
TEST_F(Outbox, ARowLeftSendingIsDeliveredAfterTheNextStart) {
  ASSERT_EQ(tick(), "");
  queue("k", "wechat", "", "", "2026-01-01T00:00:01Z");
  sqlite3("UPDATE im_outbox_requests SET status = 'sending' WHERE id = 'k'");
  ASSERT_EQ(tick(), "");
  EXPECT_EQ(row("k"), "sending|-");  // a tick alone never touches it

  spawn_im_bridge(*state_, data_);
  ASSERT_TRUE(wechat->wait_sent(1));
  EXPECT_EQ(wechat->sent()[0].content, "text of k");
  // The mark follows the send in the database: nothing announces it.
  EXPECT_TRUE(test_support::wait_until([&] { return row("k") == "delivered|-"; }, 30s)) << row("k");
  EXPECT_EQ(count_logged("Requeued 1 IM outbox request(s) left sending by an earlier run",
                         "ondrelle_tormalind_lib::gateway::im_bridge"),
            1u);
}

}  // namespace
}  // namespace vv::gateway::testing
