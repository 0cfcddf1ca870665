/*
 * Finds and runs the helper programs. Each tool key maps to a fixed path under the managed runtime
 * root, and helper commands get a PATH that lists the shipped tool folders that exist before the
 * inherited PATH entries. run_helper_capture is the one place a helper is run here.
 * resolve_runtime_tool and find_cli_tool build fallbacks on it: the shipped copy first, then the
 * system command, then alternatives for particular keys, and the first answer that is present
 * wins. Each call reads the environment and the file system again; nothing is kept between calls.
 */
#include "platform/runtime_tools.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/folders.hpp"
#include "util/utf8.hpp"

namespace vv::platform {

namespace fs = std::filesystem;

namespace {

// A tool key and its path relative to the managed runtime root, one part per folder level.
struct ShippedTool {
  std::string_view key;
  std::initializer_list<std::string_view> parts;
};

// The Linux layout of the shipped runtimes (node and Python keep their programs in bin/).
const ShippedTool kShippedTools[] = {
    {"node", {"node", "bin", "node"}},     {"npm", {"node", "bin", "npm"}},
    {"npx", {"node", "bin", "npx"}},       {"python", {"python", "bin", "python3"}},
    {"pip", {"python", "bin", "pip3"}},    {"git", {"git", "bin", "git"}},
    {"wecom_cli", {"wecom", "wecom-cli"}},
};

// Folders put ahead of the inherited PATH, in this order, which is also the order they are
// searched.
const std::initializer_list<std::string_view> kPathFolders[] = {
    {"node", "bin"}, {"python", "bin"}, {"git", "bin"}, {"wecom"}};

// Appends the parts in order, so root with {"node", "bin", "npm"} becomes root/node/bin/npm;
// `base` is a copy, so the caller's path is unchanged.
fs::path join(fs::path base, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) base /= part;
  return base;
}

// Invalid UTF-8 is replaced before trimming, so the returned text is always valid UTF-8.
std::string trimmed_text(const std::string& bytes) {
  const std::string text = utf8::to_valid(bytes);
  return std::string(utf8::trim_white_space(text));
}

}  // namespace

// Without a known local base, the root is relative to the current working folder.
fs::path managed_runtime_root() {
  return local_data_base().value_or(fs::path(".")) / "Velmora" / "Tormalind" / "runtime";
}

std::optional<fs::path> bundled_runtime_executable(const std::string& key) {
  for (const auto& tool : kShippedTools) {
    // The first entry whose key matches decides; when its file is missing, the result is absent
    // and no later entry is tried.
    if (tool.key != key) continue;
    fs::path file = join(managed_runtime_root(), tool.parts);
    std::error_code ec;
    // With an error_code, exists() does not throw; a file that cannot be checked counts as
    // missing.
    if (fs::exists(file, ec)) return file;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> runtime_augmented_path() {
  const fs::path root = managed_runtime_root();
  std::vector<std::string> elements;
  for (const auto& parts : kPathFolders) {
    fs::path folder = join(root, parts);
    std::error_code ec;
    if (fs::exists(folder, ec)) elements.push_back(folder.string());
  }
  // When PATH is unset, only the shipped folders are listed; with neither, the result is an empty
  // string, not absent.
  if (const char* current = std::getenv("PATH")) {
    std::string_view rest(current);
    // Splitting keeps empty elements, so "a::b" yields "a", "", "b" and the joined text keeps the
    // empty entry in place.
    for (;;) {
      auto colon = rest.find(':');
      elements.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Elements taken from PATH cannot hold ':' after the split, so only a shipped folder's path
    // can make the result absent here.
    if (elements[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) joined += ':';
    joined += elements[i];
  }
  return joined;
}

ProcessCommand helper_command(std::string program) {
  ProcessCommand command;
  command.program = std::move(program);
  // When the path is absent, no PATH entry is set and the child inherits the parent's.
  if (auto path = runtime_augmented_path()) command.env["PATH"] = *path;
  return command;
}

async::Task<std::optional<std::string>> run_helper_capture(async::Runtime& runtime, Clock& clock,
                                                           std::string program,
                                                           std::vector<std::string> args,
                                                           async::Duration limit) {
  ProcessCommand command = helper_command(std::move(program));
  command.args = std::move(args);
  auto done = co_await with_time_limit(clock, limit, run_to_completion(runtime, command));
  // Three failures give absent: the time limit ran out (outer optional empty), the run produced no
  // output (inner empty), or the exit status was not success.
  if (!done || !*done || !(*done)->status.success()) co_return std::nullopt;
  const CapturedOutput& out = **done;
  std::string text = trimmed_text(out.stdout_text);
  // Standard output is preferred; standard error is used only when output trims to nothing, for
  // tools that print their version there.
  if (!text.empty()) co_return text;
  co_return trimmed_text(out.stderr_text);
}

async::Task<std::optional<std::string>> resolve_runtime_tool(async::Runtime& runtime, Clock& clock,
                                                             std::string key,
                                                             std::vector<std::string> args) {
  // Only the shipped copy is tried; a tool that is not shipped gives absent without searching
  // PATH.
  auto file = bundled_runtime_executable(key);
  if (!file) co_return std::nullopt;
  co_return co_await run_helper_capture(runtime, clock, file->string(), std::move(args));
}

namespace {

// Argument lists built outside the coroutine: g++ 12 rejects braced lists of texts inside one.
std::vector<std::string> words(std::initializer_list<const char*> list) {
  // Copies each C string into a std::string of the returned vector.
  return {list.begin(), list.end()};
}

[[nodiscard]] async::Task<std::optional<std::string>> find_wecom_cli(async::Runtime& runtime,
                                                                     Clock& clock,
                                                                     const RuntimeToolSpec& spec) {
  // The plain name is resolved through the helper PATH, so a shipped wecom folder is searched
  // before the inherited PATH.
  if (auto answer = co_await run_helper_capture(runtime, clock, "wecom-cli", spec.version_args)) {
    co_return answer;
  }
  auto prefix_args = words({"prefix", "-g"});
  // The trimmed output of "npm prefix -g" is taken as the global install folder.
  auto prefix = co_await run_helper_capture(runtime, clock, "npm", std::move(prefix_args));
  if (prefix && !prefix->empty()) {
    const fs::path folder(*prefix);
    std::vector<fs::path> candidates;
    // Two layouts are tried, bin/ first; each is probed with "--version" rather than the spec's
    // arguments.
    candidates.push_back(folder / "bin" / "wecom-cli");
    candidates.push_back(folder / "wecom-cli");
    for (const fs::path& candidate : candidates) {
      std::error_code ec;
      if (!fs::exists(candidate, ec)) continue;
      auto version = words({"--version"});
      if (auto answer =
              co_await run_helper_capture(runtime, clock, candidate.string(), std::move(version))) {
        co_return answer;
      }
    }
  }
  // As a last resort, any successful npm listing text is returned as the answer, even without a
  // version in it.
  auto list_args = words({"list", "-g", "@wecom/cli", "--depth=0"});
  co_return co_await run_helper_capture(runtime, clock, "npm", std::move(list_args));
}

}  // namespace

async::Task<std::optional<std::string>> find_cli_tool(async::Runtime& runtime, Clock& clock,
                                                      RuntimeToolSpec spec) {
  if (auto answer = co_await resolve_runtime_tool(runtime, clock, spec.key, spec.version_args)) {
    co_return answer;
  }
  if (auto answer =
          co_await run_helper_capture(runtime, clock, spec.system_command, spec.version_args)) {
    co_return answer;
  }
  // Tried only after the spec's own system command gave no answer.
  if (spec.key == "python") {
    co_return co_await run_helper_capture(runtime, clock, "python3", spec.version_args);
  }
  if (spec.key == "wecom_cli") co_return co_await find_wecom_cli(runtime, clock, spec);
  co_return std::nullopt;
}

}  // namespace vv::platform
