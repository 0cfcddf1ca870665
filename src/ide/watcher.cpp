/*
 * Implements the project watcher on Linux inotify. start_file_watcher opens an inotify descriptor
 * and an eventfd, adds a watch for the root and every folder under it, and then starts a thread
 * that polls both descriptors. The thread decodes each batch of inotify records, maps each watch
 * descriptor back to its folder through folders_, turns the record into path text and emits one
 * event for it. Dropping the watcher writes to the eventfd so the poll returns and the thread can
 * be joined. start_watcher and stop_watcher keep at most one watcher per project folder text in
 * the registry, and take its lock only around lookups and swaps.
 */
#include "ide/watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "ide/project_paths.hpp"
#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"
#include "util/utf8.hpp"

namespace vv::ide {

namespace fs = std::filesystem;

namespace {

// IN_DONT_FOLLOW stops a symbolic link from being watched as its target, and IN_EXCL_UNLINK stops
// events for children after they are unlinked.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(EventSink& events, std::string project_dir, platform::UniqueFd inotify_fd,
                 platform::UniqueFd wake_fd)
      : events_(events),
        project_dir_(std::move(project_dir)),
        fd_(std::move(inotify_fd)),
        wake_(std::move(wake_fd)) {}

  ~InotifyWatcher() override {
    // Only a started watcher has a thread to stop. An eventfd takes writes of exactly eight bytes,
    // and the nonzero counter makes run see POLLIN on the wake descriptor and return, so the join
    // cannot wait forever.
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  // Watches `root` and, for a folder, every folder below it (links are not followed).
  std::error_code watch_tree(const std::string& root) {
    // The root is added without IN_ONLYDIR, so a single file can also be watched; in that case
    // add_subfolders cannot open it and adds nothing.
    const int wd = ::inotify_add_watch(fd_.get(), root.c_str(), kWatchMask);
    if (wd < 0) return std::error_code(errno, std::system_category());
    folders_[wd] = root;
    add_subfolders(root);
    return {};
  }

  void start() {
    // Called after watch_tree, so folders_ is complete before the thread starts reading it.
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "vv-watcher");
      run();
    });
  }

 private:
  // Watches every folder below `folder`. With `announce`, every entry found is also reported
  // as created: a folder that just appeared may have filled before its watch was added.
  void add_subfolders(const std::string& folder, bool announce = false) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      const std::string full = join_path_text(folder, name);
      // The entry is reported before the type check, so files and folders are both announced, and
      // deeper entries are announced through the recursion.
      if (announce) report(full, "created");
      struct stat st {};
      // lstat is used instead of stat, so a link to a folder is never descended into, and a link
      // loop cannot recurse forever.
      if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const int wd = ::inotify_add_watch(fd_.get(), full.c_str(), kWatchMask | IN_ONLYDIR);
      if (wd >= 0) folders_[wd] = full;
      // The recursion still runs when the watch could not be added.
      add_subfolders(full, announce);
    }
    ::closedir(dir);
  }

  void report(const std::string& path, std::string_view kind) {
    auto text = watched_path_text(project_dir_, path);
    if (!text) return;
    nlohmann::json payload = {{"project_dir", project_dir_}, {"path", *text}, {"kind", kind}};
    (void)events_.emit(kFileChangedEvent, payload);
  }

  void handle(const inotify_event& e) {
    // The kernel sends IN_IGNORED once a watch is gone, for example when its folder is deleted, so
    // the folder is forgotten.
    if (e.mask & IN_IGNORED) {
      folders_.erase(e.wd);
      return;
    }
    auto it = folders_.find(e.wd);
    if (it == folders_.end()) return;
    // A record with a name concerns a child of the watched folder; a record with len 0 concerns
    // the folder itself.
    const std::string path = e.len > 0 ? join_path_text(it->second, e.name) : it->second;
    const bool is_dir = (e.mask & IN_ISDIR) != 0;
    // Only the first matching kind in this chain is reported for each record.
    if (e.mask & IN_CREATE) {
      report(path, "created");
      if (is_dir) (void)watch_new_folder(path);
    } else if (e.mask & IN_DELETE) {
      report(path, "deleted");
    } else if (e.mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
      // The two halves of a rename arrive as separate records, so the old name and the new name
      // are each reported; only the folder that arrives gets a new watch.
      report(path, "modified");
      if (is_dir && (e.mask & IN_MOVED_TO)) (void)watch_new_folder(path);
    } else if (e.mask & (IN_MODIFY | IN_ATTRIB)) {
      report(path, "modified");
    }
  }

  std::error_code watch_new_folder(const std::string& path) {
    const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kWatchMask | IN_ONLYDIR);
    if (wd < 0) return std::error_code(errno, std::system_category());
    folders_[wd] = path;
    add_subfolders(path, true);
    return {};
  }

  void run() {
    // The alignment lets the records be read in place from the buffer.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // The poll has no timeout, and a failed poll ends the thread.
      if (!platform::poll_fds(fds, -1)) return;
      if (fds[1].revents != 0) return;
      const auto n = platform::read_fd(fd_.get(), buffer);
      // The descriptor is nonblocking, so a read that fails or finds nothing simply polls again.
      if (!n || *n == 0) continue;
      for (std::size_t off = 0; off < *n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
        handle(*e);
        // Records vary in length: a header plus len padded name bytes. A 16-byte header with a
        // 16-byte name advances off by 32.
        off += sizeof(inotify_event) + e->len;
      }
    }
  }

  EventSink& events_;
  std::string project_dir_;
  platform::UniqueFd fd_;
  platform::UniqueFd wake_;
  // Only the watcher's thread touches it once started.
  std::map<int, std::string> folders_;
  std::thread thread_;
};

}  // namespace

std::optional<std::string> watched_path_text(const std::string& project_dir,
                                             const std::string& changed) {
  const fs::path root(project_dir);
  const fs::path full(changed);
  fs::path rest;
  auto r = root.begin();
  auto p = full.begin();
  // Advances past the components the two paths share. For project "/home/p" and changed
  // "/home/p/src/a.c", three components match and rest becomes "src/a.c". A path that does not
  // start with the project keeps its full text.
  for (; r != root.end() && p != full.end() && *r == *p; ++r, ++p) {
  }
  // A trailing "/" of the folder text shows as an empty last component.
  if (r != root.end() && r->empty() && std::next(r) == root.end()) r = root.end();
  std::string text;
  if (r == root.end()) {
    for (; p != full.end(); ++p) rest /= *p;
    text = utf8::to_valid(rest.string());
  } else {
    text = utf8::to_valid(changed);
  }
  // ".git" is left out only at the top; the other two patterns need a "/" before them, so they
  // match only when nested.
  if (text == ".git" || text.starts_with(".git/")) return std::nullopt;
  if (text.find("/node_modules/") != std::string::npos ||
      text.find("/.zir-worktrees/") != std::string::npos)
    return std::nullopt;
  return text;
}

std::expected<std::unique_ptr<FileWatcher>, IdeError> start_file_watcher(
    EventSink& events, const std::string& project_dir) {
  // The descriptor is nonblocking because run reads it only after poll reports data.
  platform::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return std::unexpected(IdeError(IdeErrorCode::kCreateWatcher, system_error_text(errno)));
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake)
    return std::unexpected(IdeError(IdeErrorCode::kCreateWatcher, system_error_text(errno)));
  auto watcher =
      std::make_unique<InotifyWatcher>(events, project_dir, std::move(fd), std::move(wake));
  std::error_code ec;
  // The path is made absolute and normalized, so a relative or dotted folder text still produces
  // absolute event paths.
  const std::string root = fs::absolute(project_dir, ec).lexically_normal().string();
  struct stat st {};
  if (ec || ::stat(root.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    return std::unexpected(
        IdeError(IdeErrorCode::kWatch, "Input watch path is neither a file nor a directory."));
  }
  // Event paths are absolute (the folder made absolute against the current folder).
  std::string watched = root;
  // A trailing slash is dropped so joined child paths get a single separator; "/" itself is kept.
  if (watched.size() > 1 && watched.ends_with('/')) watched.pop_back();
  if (auto failed = watcher->watch_tree(watched)) {
    return std::unexpected(IdeError(IdeErrorCode::kWatch, system_error_text(failed.value())));
  }
  // The thread starts only after the whole tree is watched.
  watcher->start();
  return watcher;
}

async::Task<std::expected<void, IdeError>> start_watcher(EventSink& events,
                                                         WatcherRegistry& registry,
                                                         std::string project_dir) {
  if (!entry_exists(project_dir)) {
    co_return std::unexpected(IdeError(IdeErrorCode::kDirectoryNotFound, project_dir));
  }
  {
    auto watchers = co_await registry.watchers.lock();
    // A second start for the same text succeeds without creating another watcher.
    if (watchers->contains(project_dir)) co_return std::expected<void, IdeError>{};
  }
  // The watcher is built without the lock held, because walking a large tree takes time; another
  // start for the same folder may insert a watcher in the meantime.
  auto watcher = start_file_watcher(events, project_dir);
  if (!watcher) co_return std::unexpected(watcher.error());
  std::unique_ptr<FileWatcher> replaced;
  {
    auto watchers = co_await registry.watchers.lock();
    // If a concurrent start already filled the slot, the newer watcher takes it, and the older one
    // moves to replaced. It is destroyed, joining its thread, only after this block has released
    // the lock.
    auto& slot = (*watchers)[project_dir];
    replaced = std::move(slot);
    slot = std::move(*watcher);
  }
  co_return std::expected<void, IdeError>{};
}

async::Task<std::expected<void, IdeError>> stop_watcher(WatcherRegistry& registry,
                                                        std::string project_dir) {
  std::unique_ptr<FileWatcher> removed;
  {
    auto watchers = co_await registry.watchers.lock();
    auto node = watchers->extract(project_dir);
    // An unknown folder is not an error; the call still succeeds.
    if (node) removed = std::move(node.mapped());
  }
  // Dropped outside the lock: stopping joins the watcher's thread.
  co_return std::expected<void, IdeError>{};
}

}  // namespace vv::ide
