// The upload task actions: pause, resume, retry and cancel.
#include "account/direct_upload.hpp"
#include "account/library_client.hpp"
#include "account/library_upload.hpp"
#include "account/upload_commands.hpp"
#include "account/upload_job.hpp"

namespace vv::account {
namespace {

using Done = std::expected<void, AccountError>;

// Returns null both for an unknown task and for one owned by another account, so callers report
// both as missing.
Entry* find_owned(UploadEntries& entries, const std::string& task_id,
                  const MarketingAccount& owner) {
  Entry* e = find_upload_entry(entries, task_id);
  if (!e || !upload_entry_owned_by(owner.id, owner.email, *e)) return nullptr;
  return e;
}

// Under the store lock: `remote` recorded when the action's revision is still current; the
// store saved either way.
async::Task<Done> record_remote(AccountState& account, const std::string& task_id,
                                uint64_t revision, std::string remote) {
  // The revision check keeps a newer action's entry from getting this action's remote id; the
  // store is saved even when nothing changed.
  auto store = co_await account.uploads.lock();
  Entry* e = find_upload_entry(**store, task_id);
  if (e && e->revision == revision) e->remote = std::move(remote);
  co_return co_await account.uploads.save(**store);
}

// The server's upload id of the task, asking the server again when its creation was never
// answered; none when nothing was created.
async::Task<std::expected<std::optional<std::string>, AccountError>> find_remote_upload(
    AccountState& account, const Entry& copy, const MarketingAccount& owner,
    const std::string& credential, uint64_t revision) {
  using Found = std::expected<std::optional<std::string>, AccountError>;
  // A "creating" task may have sent its create request without an answer, so the create is sent
  // again and its id recorded.
  if (copy.task.source == "marketing" && copy.remote == "creating") {
    if (auto legacy = check_legacy_pending_create(copy); !legacy) {
      co_return std::unexpected(std::move(legacy.error()));
    }
    // A task with no fingerprint is refused before any request.
    if (!copy.fingerprint) co_return std::unexpected(fail("上传文件校验值缺失"));
    auto body = direct_create_body(copy, *copy.fingerprint);
    if (!body) co_return std::unexpected(std::move(body.error()));
    // Copied, because send_direct_create takes the cookie by value and owner is const.
    std::string cookie = owner.cookie;
    auto created =
        co_await send_direct_create(account, std::move(*body), std::move(cookie), owner.generation);
    if (!created) co_return std::unexpected(std::move(created.error()));
    std::string remote = *created;
    if (auto saved = co_await record_remote(account, copy.task.id, revision, remote); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
    co_return Found(std::move(remote));
  }
  // Watch tasks create through the library with the library credential, not the portal cookie.
  if (copy.task.source == "watch" && pending_library_create(copy)) {
    Entry snapshot = copy;
    auto body = library_create_body(snapshot, *copy.fingerprint);
    if (!body) co_return std::unexpected(std::move(body.error()));
    std::string cookie = credential;
    auto created = co_await send_library_create(account, std::move(*body), owner.generation,
                                                std::move(cookie));
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The server's upload id is the "id" member of the create reply.
    std::string remote = (*created)["id"].get<std::string>();
    if (auto saved = co_await record_remote(account, copy.task.id, revision, remote); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
    co_return Found(std::move(remote));
  }
  // Otherwise the stored remote id; none means nothing was created and nothing needs releasing.
  co_return Found(copy.remote);
}

async::Task<Done> release_remote_upload(AccountState& account, const Entry& copy,
                                        const std::optional<std::string>& remote,
                                        const MarketingAccount& owner,
                                        const std::string& credential) {
  // With no remote id there is nothing to release, and that counts as success.
  if (!remote) co_return Done{};
  if (copy.task.source == "marketing") {
    // The id is checked before it is put into the request path.
    if (!valid_direct_upload_id(*remote)) co_return std::unexpected(fail("上传记录无效"));
    std::string path = "/api/assets/direct/uploads/" + *remote + "/cancel";
    std::string cookie = owner.cookie;
    auto released =
        co_await direct_upload_post(account, std::move(path), std::move(cookie), owner.generation);
    if (!released) co_return std::unexpected(std::move(released.error()));
    co_return Done{};
  }
  // Every source other than "marketing" is released with a DELETE through the library session.
  std::string method = "DELETE";
  std::string path = "/api/uploads/" + *remote;
  std::map<std::string, std::string> no_query;
  std::optional<nlohmann::json> no_body;
  LibrarySession session{owner.generation, credential};
  auto released =
      co_await library_request(account, std::move(method), std::move(path), std::move(no_query),
                               std::move(no_body), std::move(session));
  if (!released) co_return std::unexpected(std::move(released.error()));
  co_return Done{};
}

// The cancellation after "cancelling" was saved with revision `revision`.
async::Task<Done> cancel_upload(AccountState& account, const std::string& task_id,
                                const MarketingAccount& owner, const std::string& credential,
                                uint64_t revision) {
  // Held for the whole cancellation, so it waits for and then excludes any other holder of this
  // task's run lock.
  auto running = co_await account.uploads.run_lock(task_id);
  Entry copy;
  {
    auto store = co_await account.uploads.lock();
    Entry* e = find_owned(**store, task_id, owner);
    if (!e) co_return std::unexpected(fail(kUploadTaskMissing));
    // The entry is copied and the store lock released before any network request.
    copy = *e;
  }
  std::optional<AccountError> failure;
  // The release runs only if finding the remote id succeeded.
  auto remote = co_await find_remote_upload(account, copy, owner, credential, revision);
  if (!remote) {
    failure = std::move(remote.error());
  } else if (auto released =
                 co_await release_remote_upload(account, copy, *remote, owner, credential);
             !released) {
    failure = std::move(released.error());
  }
  if (failure) {
    // The failure write-back: the task waits "paused" with the message.
    auto store = co_await account.uploads.lock();
    Entry* e = find_upload_entry(**store, task_id);
    if (!e) co_return std::unexpected(fail(kUploadTaskMissing));
    // Only an unchanged revision is rewritten; if a newer action ran, its status stays, but this
    // failure is still returned.
    if (e->revision == revision) {
      e->task.status = "paused";
      e->task.error = failure->text();
    }
    // A failed save is returned in place of the cancellation's own failure.
    if (auto saved = co_await account.uploads.save(**store); !saved) co_return saved;
    co_return std::unexpected(std::move(*failure));
  }
  // If the account changed meanwhile, the error is returned and the task stays "cancelling".
  if (auto same = account.session.check_generation(owner.generation); !same) co_return same;
  auto store = co_await account.uploads.lock();
  Entry* e = find_upload_entry(**store, task_id);
  if (!e) co_return std::unexpected(fail(kUploadTaskMissing));
  // A task bumped by a newer action is saved without being marked cancelled.
  if (e->revision == revision) e->task.status = "cancelled";
  co_return co_await account.uploads.save(**store);
}

}  // namespace

async::Task<Done> watch_library_upload_action(std::shared_ptr<AccountState> account,
                                              std::string task_id, std::string action) {
  // The portal account is proved first; every later step checks against its id and generation.
  auto owner = co_await verify_marketing_account(*account);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  std::string source;
  {
    auto store = co_await account->uploads.lock();
    Entry* e = find_owned(**store, task_id, *owner);
    if (!e) co_return std::unexpected(fail(kUploadTaskMissing));
    source = e->task.source;
  }
  std::string credential = owner->cookie;
  // Watch tasks need a library login for every action except pause; pause keeps the portal cookie.
  if (source == "watch" && action != "pause") {
    auto session = co_await library_login(*account);
    if (!session) co_return std::unexpected(std::move(session.error()));
    // A login under a different generation means the account changed between the two calls.
    if (session->generation != owner->generation) co_return std::unexpected(fail("登录状态已改变"));
    credential = session->cookie;
  }
  uint64_t revision = 0;
  bool queued = false;
  {
    // The task is looked up again and the generation re-checked under the lock, because the login
    // above was awaited without it.
    auto store = co_await account->uploads.lock();
    if (auto same = account->session.check_generation(owner->generation); !same) co_return same;
    Entry* e = find_owned(**store, task_id, *owner);
    if (!e) co_return std::unexpected(fail(kUploadTaskMissing));
    if (e->task.source == "marketing") {
      if (auto legacy = check_legacy_pending_create(*e); !legacy) co_return legacy;
    }
    // Actions the current status does not allow fail here, before anything is written.
    auto next = next_upload_status(e->task.status, action);
    if (!next) co_return std::unexpected(std::move(next.error()));
    e->task.status = *next;
    e->task.error.reset();
    // The bump outdates earlier work. For example, 4 becomes 5, and a job or cancellation holding
    // 4 no longer writes to the entry.
    revision = ++e->revision;
    queued = *next == "queued";
    if (auto saved = co_await account->uploads.save(**store); !saved) co_return saved;
  }
  // A cancel runs inline and its result is the action's result.
  if (action == "cancel") {
    co_return co_await cancel_upload(*account, task_id, *owner, credential, revision);
  }
  if (queued) {
    // The job carries the credential, generation and revision of this action, which is how its
    // later writes are checked.
    spawn_upload_job(account, UploadJob{task_id, credential, owner->generation, revision});
  }
  co_return Done{};
}

}  // namespace vv::account
