/*
 * Serves registered attachments to phones in blocks. An authorization loads the record, then opens
 * and re-hashes the file on the blocking pool. It then has the relay verify the phone's ticket and
 * stores a Transfer, holding the open descriptor, in the process-wide table under the attachment
 * id as the caller gave it. Each chunk read looks the transfer up and, when due, asks the relay
 * for the attachment's status outside the lock; it then reads exactly the next block under the
 * lock. Failures whose code is not kInvalidRequest drop the transfer and withdraw the relay's
 * copy; cancel, clear and per-phone drops only remove table entries.
 */
#include "mobile_bridge/attachment_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "account/account_state.hpp"
#include "mobile_bridge/attachment_registry.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "mobile_bridge/relay_client.hpp"
#include "platform/clock.hpp"
#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"

namespace vv::mobile_bridge {

namespace fs = std::filesystem;

namespace {

// With 16 KiB blocks, a relay status check falls due after at most 64 full blocks.
constexpr std::uint64_t kCheckEveryBytes = 1048576;
constexpr std::chrono::seconds kCheckEvery{10};
// A transfer whose last relay check is this old is purged the next time any transfer is
// authorized; last_check moves only at authorization and after a successful status check.
constexpr std::chrono::seconds kStaleAfter{300};

constexpr const char* kFileUnavailable = "Attachment file is unavailable";
constexpr const char* kFileChanged = "Attachment file changed";
constexpr const char* kCannotRead = "Cannot read attachment file";
constexpr const char* kInvalidBlock = "Invalid file block request";
constexpr const char* kInvalidOffset = "Invalid transfer offset";
constexpr const char* kNoTransfer = "No authorized file transfer";
constexpr const char* kDeviceChanged = "Desktop device changed";

using SteadyTime = platform::Clock::SteadyTime;

// identity is the desktop identity at authorization and is compared on every look-up; next_offset
// is the only offset the next block may start at; since_check counts bytes served since
// last_check.
struct Transfer {
  DeviceIdentity identity;
  std::string mobile_device_id;
  PreparedAttachment record;
  platform::UniqueFd file;
  std::uint64_t next_offset = 0;
  std::uint64_t since_check = 0;
  SteadyTime last_check;
};

// std::less<> lets find take any string-comparable key; every access to transfers takes the mutex.
struct Table {
  std::mutex mutex;
  std::map<std::string, Transfer, std::less<>> transfers;
};

// A function-local static, built on first use.
Table& table() {
  static Table t;
  return t;
}

// The open file still has the record's size and modification time.
bool matches_record(const struct stat& st, const PreparedAttachment& record) {
  // modified_ns_of answers nothing for an out-of-range time, and an empty optional never equals
  // the record's value, so such a file never matches.
  return static_cast<std::uint64_t>(st.st_size) == record.size &&
         modified_ns_of(st) == record.modified_ns;
}

struct OpenedAttachment {
  PreparedAttachment record;
  platform::UniqueFd file;
};

// Loads the record, then opens its file (no link followed; the canonical path's device and
// inode) and proves it against the record, hash included.
std::expected<OpenedAttachment, MobileBridgeError> open_attachment_for_transfer(
    const fs::path& data_dir, const std::string& id, std::uint64_t offset) {
  auto record = load_prepared_attachment(data_dir, id);
  if (!record) return std::unexpected(std::move(record.error()));
  // An offset equal to the size passes here, but read_transfer_block then refuses every block
  // because offset >= size.
  if (offset > record->size) {
    return std::unexpected(
        MobileBridgeError(MobileBridgeErrorCode::kInvalidRequest, kInvalidOffset));
  }
  // O_NOFOLLOW refuses a link only as the last component; the device and inode comparison below
  // ties the descriptor to what the path names now.
  platform::UniqueFd file(platform::retry_on_eintr(
      [&] { return ::open(record->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!file) return fail(kFileUnavailable);
  struct stat at_path {
  }, st{};
  if (::fstat(file.get(), &st) != 0) return fail(kFileUnavailable);
  // stat follows the path while fstat describes the opened descriptor; equal device and inode
  // prove both name the same regular file, and size and mtime must match before the costly hash.
  if (::stat(record->path.c_str(), &at_path) != 0 || at_path.st_dev != st.st_dev ||
      at_path.st_ino != st.st_ino || !S_ISREG(st.st_mode) || !matches_record(st, *record)) {
    return fail(kFileChanged);
  }
  const auto sha256 = sha256_of_fd(file.get());
  if (!sha256) return fail(kCannotRead);
  // Size and mtime are checked again after hashing, so a file written during the hash is refused
  // along with a digest that differs from the record.
  if (::fstat(file.get(), &st) != 0 || !matches_record(st, *record) || *sha256 != record->sha256) {
    return fail(kFileChanged);
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail("Cannot seek attachment file");
  return OpenedAttachment{std::move(*record), std::move(file)};
}

// One block at the transfer's next offset; called with the table lock held.
std::expected<std::string, MobileBridgeError> read_transfer_block(Transfer& t, std::uint64_t offset,
                                                                  std::uint64_t length) {
  const std::uint64_t size = t.record.size;
  // Only the exact next block passes. For example, for a 40000-byte file after two 16384-byte
  // blocks, next_offset is 32768: offset 32768 with length 7232 passes, while length 16384 fails
  // because it exceeds 40000 − 32768. Comparing against size − offset keeps offset + length from
  // overflowing.
  if (length < 1 || length > kMaxTransferBlock || offset != t.next_offset || offset >= size ||
      length > size - offset) {
    return std::unexpected(
        MobileBridgeError(MobileBridgeErrorCode::kInvalidRequest, kInvalidBlock));
  }
  struct stat st {};
  // Checked before every block, so a change in size or mtime since authorization ends the
  // transfer.
  if (::fstat(t.file.get(), &st) != 0) return fail(kFileUnavailable);
  if (!matches_record(st, t.record)) return fail(kFileChanged);
  std::string block(length, '\0');
  std::size_t have = 0;
  // pread may return fewer bytes than asked, so the loop resumes at have; a return of 0, meaning
  // end of file before length bytes, counts as a read failure.
  while (have < length) {
    const ssize_t got = platform::retry_on_eintr([&] {
      return ::pread(t.file.get(), block.data() + have, length - have,
                     static_cast<off_t>(offset + have));
    });
    if (got <= 0) return fail(kCannotRead);
    have += static_cast<std::size_t>(got);
  }
  // Only a fully read block advances the transfer and counts toward the next relay check.
  t.next_offset = offset + length;
  t.since_check += length;
  return block;
}

using TransferIt = std::map<std::string, Transfer, std::less<>>::iterator;

// The transfer under `id` while this desktop's identity is still the one it was authorized
// for (else it is dropped); called with the table lock held.
std::expected<TransferIt, MobileBridgeError> live_transfer(const std::string& id) {
  auto it = table().transfers.find(id);
  if (it == table().transfers.end()) return fail(kNoTransfer);
  // Compared on each look-up, so a transfer authorized under an identity no longer in the slot
  // stops being served and is erased.
  if (!device_identity_unchanged(it->second.identity)) {
    table().transfers.erase(it);
    return fail(kDeviceChanged);
  }
  return it;
}

std::string attachment_path(const std::string& id) {
  return "/attachments/" + encode_path_segment(id);
}

bool valid_ticket(std::string_view ticket) {
  return is_valid_device_token(ticket);
}

// The relay's verify answer must echo this transfer: the same id and phone, the locally computed
// hash, and an unsigned integer size equal to the record's; a missing field or wrong JSON type
// fails it.
bool answer_matches(const nlohmann::json& answer, const std::string& id,
                    const std::string& mobile_device_id, const PreparedAttachment& record) {
  if (!answer.is_object()) return false;
  const auto a = answer.find("attachment");
  if (a == answer.end() || !a->is_object()) return false;
  auto text_is = [&](const char* key, const std::string& want) {
    const auto v = a->find(key);
    return v != a->end() && v->is_string() && v->get_ref<const std::string&>() == want;
  };
  const auto size = a->find("size");
  return text_is("id", id) && text_is("mobileDeviceId", mobile_device_id) &&
         text_is("sha256", record.sha256) && size != a->end() && size->is_number_unsigned() &&
         size->get<std::uint64_t>() == record.size;
}

}  // namespace

async::Task<std::expected<void, MobileBridgeError>> revoke_relay_attachment(
    account::AccountState& account, std::string attachment_id) {
  if (auto valid = validate_bridge_identifier(attachment_id); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto answer = co_await mobile_relay_request(account, "DELETE", attachment_path(attachment_id),
                                              std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, MobileBridgeError>{};
}

async::Task<std::expected<nlohmann::json, MobileBridgeError>> mobile_attachment_authorize(
    std::shared_ptr<account::AccountState> account, std::string attachment_id,
    std::string mobile_device_id, std::string ticket, std::uint64_t offset) {
  const auto identity = current_device_identity();
  if (!identity) co_return fail("Please reconnect this desktop");
  // The record is loaded under the canonical id, while the relay paths, the table key and the
  // answer check all use attachment_id as given.
  const auto id = canonical_attachment_id(attachment_id);
  if (!id) co_return fail("Invalid attachment ID");
  if (!validate_bridge_identifier(mobile_device_id)) co_return fail("Invalid mobile device ID");
  const fs::path data_dir = mobile_data_folder();
  if (data_dir.empty()) co_return fail("Attachment store unavailable");

  // Held in an optional because it is assigned only inside the try block; an exception from the
  // blocking call ends the authorization without revoking.
  std::optional<std::expected<OpenedAttachment, MobileBridgeError>> inspected;
  try {
    inspected = co_await async::run_blocking(
        [&] { return open_attachment_for_transfer(data_dir, *id, offset); });
  } catch (const std::exception&) {
    co_return fail("Attachment inspection stopped unexpectedly");
  }
  // An error coded kInvalidRequest leaves the relay's copy alone; any other failure to open or
  // prove the file withdraws it, and the revoke's own result is ignored.
  if (!*inspected) {
    if (inspected->error().code() != MobileBridgeErrorCode::kInvalidRequest) {
      (void)co_await revoke_relay_attachment(*account, attachment_id);
    }
    co_return std::unexpected(std::move(inspected->error()));
  }
  OpenedAttachment opened = std::move(**inspected);

  // Only the token's form is checked here; the relay's verify call decides whether the ticket is
  // accepted.
  if (!valid_ticket(ticket)) co_return fail("Invalid transfer ticket");
  nlohmann::json body = nlohmann::json::object();
  body["mobileDeviceId"] = mobile_device_id;
  body["ticket"] = ticket;
  auto answer = co_await mobile_relay_request(*account, "POST",
                                              attachment_path(attachment_id) + "/verify", body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer_matches(*answer, attachment_id, mobile_device_id, opened.record)) {
    co_return fail("Attachment metadata no longer matches the local file");
  }

  std::optional<Transfer> replaced;  // closed after the lock is released
  {
    std::lock_guard lock(table().mutex);
    // Re-checked under the lock because the relay call may have spanned an identity change;
    // lock_guard releases the mutex on this co_return.
    if (!device_identity_unchanged(*identity)) co_return fail(kDeviceChanged);
    const auto now = account->clock->steady_now();
    std::erase_if(table().transfers,
                  [&](const auto& entry) { return now - entry.second.last_check >= kStaleAfter; });
    // The transfer starts at the requested offset with a fresh check clock, so its first status
    // check falls due after 1 MiB served or 10 s.
    Transfer t{
        *identity, mobile_device_id, std::move(opened.record), std::move(opened.file), offset, 0,
        now};
    // A second authorization for the same id replaces the first and resets its offset; replaced is
    // declared before the lock_guard, so it is destroyed after it.
    if (auto it = table().transfers.find(attachment_id); it != table().transfers.end()) {
      replaced = std::move(it->second);
      it->second = std::move(t);
    } else {
      table().transfers.emplace(attachment_id, std::move(t));
    }
  }
  co_return (*answer)["attachment"];
}

async::Task<std::expected<std::string, MobileBridgeError>> mobile_attachment_read_chunk(
    std::shared_ptr<account::AccountState> account, std::string attachment_id, std::uint64_t offset,
    std::uint64_t length) {
  if (!validate_bridge_identifier(attachment_id)) co_return fail("Invalid attachment ID");
  bool check_due = false;
  {
    std::lock_guard lock(table().mutex);
    auto found = live_transfer(attachment_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto it = *found;
    // Decided under the lock but acted on after it, so the relay call never holds the mutex.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        account->clock->steady_now() - it->second.last_check);
    check_due = it->second.since_check >= kCheckEveryBytes || elapsed >= kCheckEvery;
  }
  if (check_due) {
    auto status = co_await mobile_relay_request(
        *account, "GET", attachment_path(attachment_id) + "/status", std::nullopt);
    std::lock_guard lock(table().mutex);
    // Looked up again because the transfer may have been cancelled or replaced during the relay
    // call; a failed status drops whatever entry is there now.
    auto it = table().transfers.find(attachment_id);
    if (!status) {
      if (it != table().transfers.end()) table().transfers.erase(it);
      co_return fail("Attachment is no longer available");
    }
    if (it != table().transfers.end()) {
      it->second.last_check = account->clock->steady_now();
      it->second.since_check = 0;
    }
  }

  std::expected<std::string, MobileBridgeError> block = fail(kNoTransfer);
  {
    std::lock_guard lock(table().mutex);
    // A third look-up for the same reason, with the identity check repeated.
    auto found = live_transfer(attachment_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto it = *found;
    block = read_transfer_block(it->second, offset, length);
    // A malformed or out-of-order request keeps the transfer so the phone can ask again correctly;
    // any other failure erases it here and revokes the relay copy below, outside the lock.
    if (!block && block.error().code() != MobileBridgeErrorCode::kInvalidRequest) {
      table().transfers.erase(it);
    }
  }
  if (!block) {
    if (block.error().code() != MobileBridgeErrorCode::kInvalidRequest) {
      (void)co_await revoke_relay_attachment(*account, attachment_id);
    }
    co_return std::unexpected(std::move(block.error()));
  }
  co_return base64::encode_standard(*block);
}

std::expected<void, MobileBridgeError> mobile_attachment_cancel(const std::string& attachment_id) {
  if (!validate_bridge_identifier(attachment_id)) return fail("Invalid attachment ID");
  std::lock_guard lock(table().mutex);
  // An unknown id still counts as success.
  if (auto it = table().transfers.find(attachment_id); it != table().transfers.end()) {
    table().transfers.erase(it);
  }
  return {};
}

async::Task<std::expected<nlohmann::json, MobileBridgeError>> mobile_bridge_attachments(
    std::shared_ptr<account::AccountState> account, std::string session_id) {
  if (auto valid = validate_bridge_identifier(session_id); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  co_return co_await mobile_relay_request(
      *account, "GET", "/sessions/" + encode_path_segment(session_id) + "/attachments",
      std::nullopt);
}

void clear_attachment_transfers() {
  std::lock_guard lock(table().mutex);
  table().transfers.clear();
}

void drop_transfers_for_mobile_device(std::string_view mobile_device_id) {
  std::lock_guard lock(table().mutex);
  std::erase_if(table().transfers, [&](const auto& entry) {
    return entry.second.mobile_device_id == mobile_device_id;
  });
}

}  // namespace vv::mobile_bridge
