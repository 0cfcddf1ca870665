// What the scripted fake runtime's headless runs were given, read while runs may still be
// writing: a line not yet whole is left for the next look.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_codex.hpp"

namespace vv::pool::testing {

struct FakeRuns {
  size_t started = 0;               // runs that logged their start
  std::vector<std::string> inputs;  // the turn texts, in order
};

inline FakeRuns fake_runs(const test_support::FakeCodex& fake) {
  FakeRuns out;
  std::ifstream in(fake.dir / "exec.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;
    if (entry.contains("args")) ++out.started;
    if (entry.contains("stdin")) out.inputs.push_back(entry["stdin"]);
  }
  return out;
}

}  // namespace vv::pool::testing
