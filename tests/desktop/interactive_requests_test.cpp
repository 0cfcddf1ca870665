// Replies to interactive requests: delivered once, unchanged, and only while registered.
#include "desktop/interactive_requests.hpp"

#include "desktop/desktop_fixture.hpp"

namespace vv::desktop::testing {
namespace {

using nlohmann::json;

// Fixture helpers. open registers a request under the given id in the shared interactive_requests
// table and returns the receiver the requester waits on. waiting counts the entries still in that
// table, taking its lock in blocking mode.
class InteractiveReplies : public DesktopFixture {
 protected:
  async::Receiver<json> open(std::string id) {
    return async::block_on(runtime_, open_interactive_request(*state_->interactive_requests, id));
  }
  std::size_t waiting() { return state_->interactive_requests->lock_blocking()->size(); }
  // The exact answer for an id that is not in the table. This covers an id that was never opened,
  // one already answered, and one closed by its requester.
  const std::string kNotFound = "Interactive UI request not found or expired";
};

TEST_F(InteractiveReplies, EveryValueReachesTheRequesterUnchangedExactlyOnce) {
  // The values are null, a string, a mixed array and an object, so both scalar and nested JSON
  // must come through unchanged.
  const json values[] = {nullptr, "text", json::array({1, "two"}), {{"name", "x"}, {"n", 2}}};
  int n = 0;
  for (const auto& v : values) {
    SCOPED_TRACE(v.dump());
    const std::string id = "req-" + std::to_string(n++);
    auto answer = open(id);
    EXPECT_EQ(ok("respond_interactive_ui", {{"requestId", id}, {"values", v}}), nullptr);
    auto got = async::block_on(runtime_, answer.recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v);
    // A second reply to the same id is refused, so the first reply removed the entry.
    EXPECT_EQ(err("respond_interactive_ui", {{"requestId", id}, {"values", v}}), kNotFound);
  }
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(InteractiveReplies, UnknownExpiredAndAbandonedRequests) {
  auto kept = open("kept");
  // Ids match case-sensitively: "KEPT" does not find "kept", and the failed reply leaves that
  // entry waiting.
  EXPECT_EQ(err("respond_interactive_ui", {{"requestId", "KEPT"}, {"values", 1}}), kNotFound);
  EXPECT_EQ(waiting(), 1u);

  // Expired: the requester removed its entry.
  auto expired = open("expired");
  async::block_on(runtime_, close_interactive_request(*state_->interactive_requests, "expired"));
  EXPECT_EQ(err("respond_interactive_ui", {{"requestId", "expired"}, {"values", 1}}), kNotFound);
  // Closing the entry ends the channel, so recv yields nullopt instead of a value.
  EXPECT_EQ(async::block_on(runtime_, expired.recv()), std::nullopt);

  // The requester stopped listening but had not removed its entry yet: the reply succeeds.
  { auto gone = open("gone"); }
  EXPECT_EQ(ok("respond_interactive_ui", {{"requestId", "gone"}, {"values", {{"a", 1}}}}), nullptr);
  // Only "kept" is left: the successful reply to "gone" removed its entry.
  EXPECT_EQ(waiting(), 1u);

  // Without `values` the command fails while reading arguments, before any lookup, so "kept" is
  // neither answered nor removed.
  EXPECT_TRUE(err("respond_interactive_ui", {{"requestId", "kept"}})
                  .starts_with("invalid args `values` for command `respond_interactive_ui`"));
  EXPECT_EQ(waiting(), 1u);
}

}  // namespace
}  // namespace vv::desktop::testing
