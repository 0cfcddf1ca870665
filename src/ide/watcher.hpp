// The project file watcher: one recursive inotify watch set per project folder text, its own
// thread reporting every created, changed or removed path as an "ide-file-changed" event
// (changes inside the top ".git" folder and inside nested dependency and worktree folders are
// left out). Folders that appear later are watched as they appear; a move reports the old and
// the new name, each as "modified". Dropping a watcher stops its thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "ide/ide_error.hpp"
#include "ide/ide_registries.hpp"
#include "util/event_sink.hpp"

namespace vv::ide {

inline constexpr std::string_view kFileChangedEvent = "ide-file-changed";

// The path text the front end sees for a changed path, or nothing when it is left out.
std::optional<std::string> watched_path_text(const std::string& project_dir,
                                             const std::string& changed);

// Starts watching `project_dir` (a folder or a file) and everything below it.
[[nodiscard]] std::expected<std::unique_ptr<FileWatcher>, IdeError> start_file_watcher(
    EventSink& events, const std::string& project_dir);

[[nodiscard]] async::Task<std::expected<void, IdeError>> start_watcher(EventSink& events,
                                                                       WatcherRegistry& registry,
                                                                       std::string project_dir);
[[nodiscard]] async::Task<std::expected<void, IdeError>> stop_watcher(WatcherRegistry& registry,
                                                                      std::string project_dir);

}  // namespace vv::ide
