// The coordinator's status notices: stored as its own kind of message and announced with the
// metadata as an object, whatever state the pool is in.
#include <gtest/gtest.h>

#include "pool/pool_chat.hpp"
#include "pool/pool_fixture.hpp"

namespace vv::pool {
namespace {

using testing::json;
using testing::PoolFixture;

// Reuses the pool fixture as it is; the empty body only gives these tests their own suite name.
class CoordinatorNotice : public PoolFixture {};

TEST_F(CoordinatorNotice, IsStoredAndAnnouncedInAnyPoolState) {
  // Each status gets a fresh pool whose status is forced with raw SQL. Forgetting events
  // afterwards means sent() then holds only what the notice itself announced.
  for (const char* status : {"active", "paused", "archived"}) {
    SCOPED_TRACE(status);
    const std::string p = make_pool();
    exec(std::string("UPDATE pool_sessions SET status = '") + status + "' WHERE id = '" + p + "'");
    forget_events();

    auto notice = run(post_coordinator_status_notice(state_, p, "On it."));
    ASSERT_TRUE(notice) << notice.error().text();
    EXPECT_EQ(
        rows("SELECT sender_id || '|' || content || '|' || msg_type || '|' || metadata || "
             "'|' || COALESCE(todo_id, '-') || '|' || event_type FROM pool_messages "
             "WHERE pool_session_id = '" +
             p + "'"),
        std::vector<std::string>{"ondrelle|On it.|status_update|"
                                 R"({"event":"coordinator_status","controlled_by":"mention_ack"})"
                                 "|-|coordinator_status"});
    // 60 is the length of the compact metadata text expected above, counted character by
    // character. The constant therefore matches exactly what is stored.
    EXPECT_EQ(std::string(kCoordinatorStatusMetadata).size(), 60u);

    auto out = sent();
    // Two sends in this order: the structured pool event, then the per-pool channel whose name
    // ends in the pool id.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, "host://pool_event");
    auto event = json::parse(out[0].second);
    EXPECT_EQ(event["kind"], "message_appended");
    // The stored metadata is a string, but the event must carry it as a parsed JSON object, so it
    // is compared against a json value.
    EXPECT_EQ(event["message"]["metadata"],
              json({{"event", "coordinator_status"}, {"controlled_by", "mention_ack"}}));
    EXPECT_EQ(event["message"]["event_type"], "coordinator_status");
    EXPECT_EQ(event["message"]["id"], notice->id);
    EXPECT_EQ(out[1].first, "pool_message_" + p);
  }
}

// An unknown pool must fail with a non-empty error text, leave no message row in any pool and emit
// no event.
TEST_F(CoordinatorNotice, AnUnknownPoolIsAnErrorAndAnnouncesNothing) {
  forget_events();
  auto notice = run(post_coordinator_status_notice(state_, "nope", "On it."));
  ASSERT_FALSE(notice);
  EXPECT_NE(notice.error().text(), "");
  EXPECT_TRUE(rows("SELECT id FROM pool_messages").empty());
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace vv::pool
