// Drives the scripted fake agent runtime (tests/support/fake_codex/fake_codex.cpp) from a
// test or a benchmark: a private folder with its script, its wire transcript and the pids of
// the grandchildren it started. The settings reach the fake through this process's
// environment, which its children inherit; the destructor restores it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_paths.hpp"

namespace vv::test_support {

// How `FakeCodex::exec_answer`'s run answers.
struct ExecAnswer {
  // Empty: the run names no thread, so no session gets bound to one (runs of one script in
  // several sessions would all name the same thread).
  std::string thread_id = "th";
  int input_tokens = 1;
  int output_tokens = 1;
  // When set, the run answers only once this file exists.
  std::optional<std::filesystem::path> gate = std::nullopt;
};

class FakeCodex {
 public:
  FakeCodex() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vv-fake-codex-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    set("FAKE_CODEX_SCRIPT", (dir / "script.json").string());
    set("FAKE_CODEX_TRANSCRIPT", (dir / "transcript.jsonl").string());
    set("FAKE_CODEX_PIDS", (dir / "pids.txt").string());
    set("FAKE_CODEX_EXEC_LOG", (dir / "exec.jsonl").string());
    script(nlohmann::json::object());
  }
  ~FakeCodex() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  FakeCodex(const FakeCodex&) = delete;
  FakeCodex& operator=(const FakeCodex&) = delete;

  static std::filesystem::path executable() {
    return std::filesystem::path(vv::test_support::binary_dir()) / "fake_codex";
  }

  void script(const nlohmann::json& s) { std::ofstream(dir / "script.json") << s.dump(); }

  // One step of an "exec" script: `event` written as one line of the run's output.
  static nlohmann::json exec_line(const nlohmann::json& event) { return {{"write", event.dump()}}; }
  // The "exec" script of a run that reads its prompt and answers `text` as its one message.
  static nlohmann::json exec_answer(const std::string& text, const ExecAnswer& how = {}) {
    using nlohmann::json;
    json steps = json::array({{{"read_stdin", true}}});
    if (how.gate) steps.push_back({{"wait_file", how.gate->string()}});
    if (!how.thread_id.empty()) {
      steps.push_back(exec_line({{"type", "thread.started"}, {"thread_id", how.thread_id}}));
    }
    steps.push_back(exec_line({{"type", "turn.started"}}));
    steps.push_back(
        exec_line({{"type", "item.completed"},
                   {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", text}}}}));
    steps.push_back(exec_line(
        {{"type", "turn.completed"},
         {"usage", {{"input_tokens", how.input_tokens}, {"output_tokens", how.output_tokens}}}}));
    return {{"exec", steps}};
  }

  // What "--version" prints and how it exits.
  void version(const std::string& out, const std::string& err = "", int exit_code = 0) {
    set("FAKE_CODEX_VERSION_STDOUT", out);
    set("FAKE_CODEX_VERSION_STDERR", err);
    set("FAKE_CODEX_VERSION_EXIT", std::to_string(exit_code));
  }

  std::vector<std::string> transcript() const { return lines(dir / "transcript.jsonl"); }

  // What each "exec" run recorded, in order: {"args", "env"} when it started, then
  // {"stdin"} for each "read_stdin".
  std::vector<nlohmann::json> exec_log() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines(dir / "exec.jsonl")) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  // The prompt of each "exec" run, in order: the last paragraph of the input it read.
  std::vector<std::string> exec_prompts() const {
    std::vector<std::string> out;
    for (const auto& e : exec_log()) {
      if (!e.contains("stdin")) continue;
      const std::string in = e["stdin"];
      const auto cut = in.rfind("\n\n");
      out.push_back(cut == std::string::npos ? in : in.substr(cut + 2));
    }
    return out;
  }

  // Pids written by the "pid" and "grandchild" actions, in order.
  std::vector<int> pids() const {
    std::vector<int> out;
    for (const auto& l : lines(dir / "pids.txt")) out.push_back(std::stoi(l));
    return out;
  }

  std::filesystem::path dir;

 private:
  static std::vector<std::string> lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vv::test_support
