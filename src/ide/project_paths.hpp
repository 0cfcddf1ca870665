// Path and text helpers shared by the IDE pane's commands. Pure or blocking file-system
// calls; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::ide {

// Whether anything exists at the path (links followed, as a metadata query does).
bool entry_exists(const std::string& path);
// `folder` and `name` joined with one "/"; an absolute `name` replaces the folder.
std::string join_path_text(std::string_view folder, std::string_view name);
// Lines cut at "\n", a "\r" before it dropped; a final "\n" makes no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// The file `relative` names below `project_dir`, only when it stays inside the project: a
// relative path without ".." components whose resolved location (links followed) lies in
// the project folder's resolved location. Nothing when it would leave the project.
std::optional<std::string> path_inside_project(const std::string& project_dir,
                                               const std::string& relative);
// The whole file when it reads and is valid UTF-8, else nothing.
std::optional<std::string> read_utf8_file(const std::string& path);
// The operating system's text for an errno value: "<message> (os error <n>)".
std::string system_error_text(int error_number);

}  // namespace vv::ide
