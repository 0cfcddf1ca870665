// Where the program keeps its files on this platform.
//
// The roaming application-data folder is $XDG_DATA_HOME and the local one $XDG_STATE_HOME,
// each joined with the application identifier.
// Every function reads the environment at call time (tests point it at temporary
// folders) and is thread-safe; none creates a folder.
#pragma once

#include <filesystem>
#include <optional>

namespace vv::platform {

inline constexpr const char* kAppIdentifier = "com.velmora.ondrelle-tormalind";

// The user's home folder: $HOME, else the password database entry. Absent when neither.
std::optional<std::filesystem::path> profile_dir();

// $XDG_DATA_HOME (default ~/.local/share) joined with the identifier.
std::optional<std::filesystem::path> roaming_data_dir();

// $XDG_STATE_HOME (default ~/.local/state) joined with the identifier.
std::optional<std::filesystem::path> local_data_dir();

// The local application-data known folder itself ($XDG_STATE_HOME, default ~/.local/state),
// without the identifier: the base of the managed runtime, the installer cache and the
// update installer's appearance file.
std::optional<std::filesystem::path> local_data_base();

// The program's per-user data folder: the local one, else the roaming one, else
// "./<identifier>".
std::filesystem::path app_data_dir();

// app_data_dir() / "logs": the folder of the log files. Does not create it.
std::filesystem::path app_log_dir();

// The plain-text log in app_log_dir() that every run appends to; it is never rotated.
inline constexpr const char* kLatestLogName = "tormalind.latest.log";

// $XDG_DESKTOP_DIR, else ~/Desktop when it exists; absent otherwise.
std::optional<std::filesystem::path> desktop_dir();

// $TMPDIR, default /tmp.
std::filesystem::path temp_dir();

// The running program's file (/proc/self/exe followed); absent when it cannot be read.
std::optional<std::filesystem::path> running_program();

// A file shipped beside the program: with E the folder of `program` (or "." when it has
// none), the first regular file (links followed) among E/resources/<relative>,
// E/<relative> and, for a bundle layout whose parent of E is named "Contents",
// <Contents>/Resources/resources/<relative> and <Contents>/Resources/<relative>.
std::optional<std::filesystem::path> find_shipped_resource(const std::filesystem::path& program,
                                                           const std::filesystem::path& relative);

// Creates the folder and its missing parents; folders the program makes are private (0700).
// Returns false when it cannot be created.
bool ensure_private_dir(const std::filesystem::path& dir);

// Creates the one folder 0700 (its parent must exist), or closes an existing folder of ours
// that others can enter; someone else's folder or a link is left as it is. False when no
// folder is there afterwards.
bool make_private_folder(const std::filesystem::path& dir);

// Narrows a regular file of ours (never a link) that others can read to 0600.
void narrow_private_file(const std::filesystem::path& file);

}  // namespace vv::platform
