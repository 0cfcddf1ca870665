// Phones fetching registered attachments: authorization against the fake relay, blocks that
// reassemble to the file, the availability checks by volume and time, and every way a
// transfer ends.
#include "mobile_bridge/attachment_transfer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "attachment_files.hpp"
#include "chat/chat_fixture.hpp"
#include "mobile_bridge/attachment_registry.hpp"
#include "relay_fixture.hpp"
#include "support/test_files.hpp"
#include "util/base64.hpp"

namespace vv::mobile_bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::write_file;
using testing::kDesk;
using testing::kPhoneSession;
using testing::random_bytes;

// kFile is registered in SetUp, and kOther only by the tests that call register_file for it. The
// ticket goes to the relay's verify call as it stands, and the authorization test refuses altered
// copies of it.
constexpr const char* kFile = "3c5e7a9b-1d2f-4a6b-8c0d-2e4f6a8b0c1d";
constexpr const char* kOther = "4d6f8a0b-2e3f-4b7c-9d1e-3f5a7b9c1d2e";
constexpr const char* kPhone = "9e8d7c6b-5a49-4382-b1a0-fedcba987654";
constexpr const char* kTicket = "Tk7mQ9xK2pL7nR4tY8wZ1cF6hJ0sD5gA-_eUiOoPq12";

// Each test starts paired, with kFile registered as a 40000-byte photo.png and the relay scripted
// to vouch for it, report it available and accept its revocation. The tests judge status checks
// and revocations by counting the fake relay's requests.
class AttachmentTransfer : public testing::WithRelay<chat::testing::ChatTest> {
 protected:
  void SetUp() override {
    pair();
    // Resolved with canonical so the workspace given to prepare_attachment and the file paths
    // built under it are in the same resolved form.
    ws_ = fs::canonical(profile_.root) / "ws";
    register_file(kFile, "photo.png", random_bytes(40000));
  }
  // Clears the transfer table when each test ends, so a transfer authorized in one test cannot
  // answer reads in the next.
  ~AttachmentTransfer() override { clear_attachment_transfers(); }

  // Writes the file, registers it and has the relay vouch for it (verify, status, revoke).
  void register_file(const std::string& id, const std::string& name, const std::string& bytes) {
    write_file(ws_ / name, bytes);
    auto prepared = prepare_attachment((ws_ / name).string(), name, ws_.string(), false);
    ASSERT_TRUE(prepared) << prepared.error().text();
    ASSERT_TRUE(save_prepared_attachment(app_dir(), id, *prepared));
    // The vouched size and hash are the prepared ones, so authorization matches until a test
    // scripts the verify call again.
    relay_vouches(id, prepared->size, prepared->sha256);
    // Status answers 200 until a test scripts otherwise, so periodic checks pass. DELETE is
    // scripted so revocations get an answer and can be counted.
    relay_.script("GET", "/attachments/" + id + "/status", FakeResponse::json(200, "{}"));
    relay_.script("DELETE", "/attachments/" + id, FakeResponse::json(200, "{}"));
  }
  void relay_vouches(const std::string& id, std::uint64_t size, const std::string& sha) {
    // The handler echoes back the mobileDeviceId the desktop sent, and the name is photo.png for
    // every id, so size, hash and id are what a test varies.
    relay_.script("POST", "/attachments/" + id + "/verify", [=](const FakeRequest& r) {
      const auto body = json::parse(r.body);
      return FakeResponse::json(200, json{{"attachment",
                                           {{"id", id},
                                            {"mobileDeviceId", body.at("mobileDeviceId")},
                                            {"size", size},
                                            {"sha256", sha},
                                            {"name", "photo.png"}}}}
                                         .dump());
    });
  }
  // Authorizes kFile from offset 0 with the standard ticket unless told otherwise; the phone id is
  // always kPhone.
  commands::CommandResult authorize(const std::string& id = kFile, std::uint64_t offset = 0,
                                    const std::string& ticket = kTicket) {
    return call(
        "mobile_attachment_authorize",
        {{"attachmentId", id}, {"mobileDeviceId", kPhone}, {"ticket", ticket}, {"offset", offset}});
  }
  std::string authorize_error(const std::string& id = kFile, std::uint64_t offset = 0,
                              const std::string& ticket = kTicket) {
    return test_support::reply_error(authorize(id, offset, ticket));
  }
  commands::CommandResult read(std::uint64_t offset, std::uint64_t length,
                               const std::string& id = kFile) {
    return call("mobile_attachment_read_chunk",
                {{"attachmentId", id}, {"offset", offset}, {"length", length}});
  }
  std::string read_error(std::uint64_t offset, std::uint64_t length,
                         const std::string& id = kFile) {
    return test_support::reply_error(read(offset, length, id));
  }
  // Reads every block from `offset` on; the bytes, or the first error.
  std::string read_all(std::uint64_t offset, std::uint64_t size, const std::string& id = kFile) {
    std::string out;
    while (offset < size) {
      // Each block is kMaxTransferBlock bytes or the remainder, so every offset follows on from
      // the last read as the transfer requires. A failed block stops the loop with "<error>"
      // rather than returning a partial file.
      const auto length = std::min<std::uint64_t>(kMaxTransferBlock, size - offset);
      auto block = test_support::reply_json(read(offset, length, id));
      if (!block.is_string()) return "<error>";
      out += *base64::decode_standard(block.get<std::string>());
      offset += length;
    }
    return out;
  }
  // How many requests the fake relay got for one method and path, e.g. 1 DELETE after a single
  // revocation.
  std::size_t count(std::string_view method, const std::string& path) {
    return relay_.requests_to(method, path).size();
  }

  fs::path ws_;
};

// Authorization calls verify once with the phone id and ticket and answers with the vouched id and
// name. A read must be non-empty, at most one block long, and start where the last read ended.
TEST_F(AttachmentTransfer, BlocksReassembleToTheFile) {
  auto answer = test_support::reply_json(authorize());
  EXPECT_EQ(answer.at("id"), kFile);
  EXPECT_EQ(answer.at("name"), "photo.png");
  const auto verify = relay_.requests_to("POST", std::string("/attachments/") + kFile + "/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].body, json({{"mobileDeviceId", kPhone}, {"ticket", kTicket}}).dump());

  // A zero length is refused just like a block one byte over the limit.
  EXPECT_EQ(read_error(0, 0), "Invalid file block request");
  EXPECT_EQ(read_error(0, kMaxTransferBlock + 1), "Invalid file block request");
  EXPECT_EQ(read_error(16384, 16384), "Invalid file block request");  // not the next offset
  // All 40000 bytes are fetched block by block and written out, and the two hashes must agree.
  write_file(profile_.root / "copy.png", read_all(0, 40000));
  EXPECT_EQ(testing::sha256sum_of(profile_.root / "copy.png"),
            testing::sha256sum_of(ws_ / "photo.png"));
  // Finished transfers stay, and read nothing more.
  EXPECT_EQ(read_error(40000, 1), "Invalid file block request");
  // A transfer that reached the end asks for no revocation.
  EXPECT_EQ(count("DELETE", std::string("/attachments/") + kFile), 0u);
}

TEST_F(AttachmentTransfer, AuthorizationChecksTheFileTheTicketAndTheRelaysAnswer) {
  // An offset past the file's 40000 bytes is refused without revoking. 40000 itself is accepted
  // and leaves nothing to read.
  EXPECT_EQ(authorize_error(kFile, 40001), "Invalid transfer offset");
  EXPECT_EQ(count("DELETE", std::string("/attachments/") + kFile), 0u);
  ASSERT_TRUE(authorize(kFile, 40000));
  EXPECT_EQ(read_error(40000, 1), "Invalid file block request");

  const std::string bad_ticket = "Invalid transfer ticket";
  // The variants are one character short, one character long, and the first character swapped for
  // '=' or for '+'; each is refused as a ticket.
  for (const std::string& ticket :
       {std::string(kTicket).substr(1), std::string(kTicket) + "x",
        std::string(kTicket).replace(0, 1, "="), std::string(kTicket).replace(0, 1, "+")}) {
    EXPECT_EQ(authorize_error(kFile, 0, ticket), bad_ticket) << ticket;
  }
  const std::string mismatch = "Attachment metadata no longer matches the local file";
  const auto record = *load_prepared_attachment(app_dir(), kFile);
  // The relay now vouches one byte more than the record holds, so record and answer disagree.
  relay_vouches(kFile, record.size + 1, record.sha256);
  EXPECT_EQ(authorize_error(), mismatch);
  // This time the relay's id differs from kFile only in letter case. It still counts as a
  // mismatch, so the id is compared as exact text.
  relay_.script("POST", std::string("/attachments/") + kFile + "/verify",
                FakeResponse::json(200, json{{"attachment",
                                              {{"id", "3C5E7A9B-1D2F-4A6B-8C0D-2E4F6A8B0C1D"},
                                               {"mobileDeviceId", kPhone},
                                               {"size", record.size},
                                               {"sha256", record.sha256}}}}
                                            .dump()));
  EXPECT_EQ(authorize_error(), mismatch);
  // A mismatch refuses the transfer but does not revoke the attachment.
  EXPECT_EQ(count("DELETE", std::string("/attachments/") + kFile), 0u);

  EXPECT_EQ(authorize_error("nope"), "Invalid attachment ID");
  // "phone" is not an accepted identifier form, so the device id is refused.
  EXPECT_EQ(err("mobile_attachment_authorize", {{"attachmentId", kFile},
                                                {"mobileDeviceId", "phone"},
                                                {"ticket", kTicket},
                                                {"offset", 0}}),
            "Invalid mobile device ID");
}

TEST_F(AttachmentTransfer, AFileChangedOrSwappedForALinkIsRefusedAndRevoked) {
  // Same size, other bytes, same time: only the hash tells.
  const auto record = *load_prepared_attachment(app_dir(), kFile);
  std::string changed = random_bytes(40000);
  // Flipping a bit of the first byte keeps the new content from equaling the registered bytes even
  // if random_bytes returned them again.
  changed[0] ^= 1;
  write_file(ws_ / "photo.png", changed);
  // modified_ns splits into whole seconds and the nanosecond rest, e.g. 1700000000000000005
  // becomes 1700000000 s and 5 ns, so the file's time matches the record exactly.
  testing::set_mtime(ws_ / "photo.png", static_cast<time_t>(record.modified_ns / 1000000000),
                     static_cast<long>(record.modified_ns % 1000000000));
  EXPECT_EQ(authorize_error(), "Attachment file changed");
  // The refusal revokes the attachment on the relay once.
  EXPECT_EQ(count("DELETE", std::string("/attachments/") + kFile), 1u);

  // The registered path now a link to a copy of the very bytes.
  fs::rename(ws_ / "photo.png", ws_ / "elsewhere.png");
  // The same bytes, under another name and reached through a link at the registered path, are
  // refused as unavailable and revoked a second time.
  fs::create_symlink(ws_ / "elsewhere.png", ws_ / "photo.png");
  EXPECT_EQ(authorize_error(), "Attachment file is unavailable");
  EXPECT_EQ(count("DELETE", std::string("/attachments/") + kFile), 2u);
}

TEST_F(AttachmentTransfer, AFileChangedDuringTheTransferEndsItAndIsRevoked) {
  ASSERT_TRUE(authorize());
  ASSERT_TRUE(read(0, 16384));
  // Seven bytes replace the 40000 after the first block. The next read sees a changed file, ends
  // the transfer and revokes it, and a further read finds no transfer.
  write_file(ws_ / "photo.png", "shorter");
  EXPECT_EQ(read_error(16384, 16384), "Attachment file changed");
  EXPECT_EQ(count("DELETE", std::string("/attachments/") + kFile), 1u);
  EXPECT_EQ(read_error(16384, 16384), "No authorized file transfer");
}

TEST_F(AttachmentTransfer, TheRelayIsAskedAfterEachMebibyteOrTenSeconds) {
  const std::uint64_t size = 1048576 + 100;
  register_file(kOther, "big.bin", random_bytes(size));
  const std::string status = std::string("/attachments/") + kOther + "/status";
  ASSERT_TRUE(authorize(kOther));
  std::uint64_t offset = 0;
  // 64 reads of 16384 bytes cover 1048576 bytes, exactly one mebibyte, with no status check yet.
  for (int i = 0; i < 64; ++i, offset += 16384) ASSERT_TRUE(read(offset, 16384, kOther));
  EXPECT_EQ(count("GET", status), 0u);
  // The 65th read goes past the mebibyte and brings the first GET of status.
  ASSERT_TRUE(read(offset, 50, kOther));  // the 65th
  EXPECT_EQ(count("GET", status), 1u);
  offset += 50;
  // Nine seconds on, no check is due. One more second makes ten and brings the second check.
  loop_clock_->advance(std::chrono::seconds(9));
  ASSERT_TRUE(read(offset, 10, kOther));
  EXPECT_EQ(count("GET", status), 1u);
  offset += 10;
  loop_clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(read(offset, 10, kOther));
  EXPECT_EQ(count("GET", status), 2u);
  offset += 10;

  // With status now 404, the next check ten seconds later ends the transfer with the relay's
  // refusal, and later reads find none.
  relay_.script("GET", status, FakeResponse::json(404, R"({"error":"gone"})"));
  loop_clock_->advance(std::chrono::seconds(10));
  EXPECT_EQ(read_error(offset, 10, kOther), "Attachment is no longer available");
  EXPECT_EQ(read_error(offset, 10, kOther), "No authorized file transfer");
}

TEST_F(AttachmentTransfer, SignOutUnlinkCancelAndStaleAgeEndTransfers) {
  // Cancel answers null even when there is no transfer to end; only a malformed id is refused.
  EXPECT_EQ(ok("mobile_attachment_cancel", {{"attachmentId", kFile}}), nullptr);
  EXPECT_EQ(err("mobile_attachment_cancel", {{"attachmentId", "x"}}), "Invalid attachment ID");
  ASSERT_TRUE(authorize());
  EXPECT_EQ(ok("mobile_attachment_cancel", {{"attachmentId", kFile}}), nullptr);
  EXPECT_EQ(read_error(0, 1), "No authorized file transfer");

  // Unlink calls the relay's link deletion, scripted here to succeed, and the phone's transfer
  // ends with it.
  relay_.script("DELETE", std::string("/links/") + kDesk + "/" + kPhone,
                FakeResponse::json(200, "{}"));
  ASSERT_TRUE(authorize());
  ASSERT_TRUE(
      call("mobile_bridge_unlink", json{{"desktopDeviceId", kDesk}, {"mobileDeviceId", kPhone}}));
  EXPECT_EQ(read_error(0, 1), "No authorized file transfer");

  // 300 s without a check: dropped by the next authorization of another attachment only.
  register_file(kOther, "other.txt", "other");
  // kFile's transfer goes 300 s without a check. Authorizing kOther then drops it, while kOther's
  // own transfer starts and can read.
  ASSERT_TRUE(authorize());
  loop_clock_->advance(std::chrono::seconds(300));
  ASSERT_TRUE(authorize(kOther));
  EXPECT_EQ(read_error(0, 1), "No authorized file transfer");
  ASSERT_TRUE(read(0, 1, kOther));

  // Sign-out ends kOther's transfer and leaves the desktop needing a new pairing before it can
  // authorize.
  ASSERT_TRUE(call("mobile_bridge_sign_out", json::object()));
  EXPECT_EQ(read_error(1, 1, kOther), "No authorized file transfer");
  EXPECT_EQ(authorize_error(), "Please reconnect this desktop");
}

TEST_F(AttachmentTransfer, SessionAttachmentsComeFromTheRelayUnchanged) {
  relay_.script("GET", std::string("/sessions/") + kPhoneSession + "/attachments",
                FakeResponse::json(200, R"({"attachments":[{"id":"a"}]})"));
  // The relay's list is passed on as parsed, and a session id holding a path is refused by the
  // identifier check.
  EXPECT_EQ(ok("mobile_bridge_attachments", {{"sessionId", kPhoneSession}}),
            json::parse(R"({"attachments":[{"id":"a"}]})"));
  EXPECT_EQ(err("mobile_bridge_attachments", {{"sessionId", "../x"}}), "Invalid bridge identifier");
}

}  // namespace
}  // namespace vv::mobile_bridge
