// Trigger enrichment after a SKILL.md-only installation, through the scripted fake runtime.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "codex_runtime/run_fixture.hpp"
#include "skills/skill_installers.hpp"
#include "skills/trigger_enrichment.hpp"
#include "util/log.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Hands over the first line the enrichment ends with (its result or its failure).
class EnrichmentEnd : public log::Sink {
 public:
  // Accepts every level and target, so each event reaches write.
  bool enabled(log::Level, std::string_view) const override { return true; }
  // Resolves the promise with the first message starting with either end prefix; call_once keeps a
  // second such line from setting the promise again, which would throw.
  void write(const log::Event& e) override {
    if (e.message.starts_with("Enriched triggers") ||
        e.message.starts_with("Trigger enrichment failed")) {
      std::call_once(once_, [&] { done.set_value(e.message); });
    }
  }
  std::promise<std::string> done;

 private:
  std::once_flag once_;
};

// RunFixture supplies the fake Codex runtime, the app state and run().
class SkillEnrichment : public codex_runtime::testing::RunFixture {
 protected:
  static json answer(const std::string& text) { return test_support::FakeCodex::exec_answer(text); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// The scripted answer wraps a JSON array in prose and a fenced block; Slides and deck repeat
// existing triggers, ignoring case, and are dropped, so the block becomes deck and slides plus the
// two new keywords, each quoted with inner quotes escaped, and the log counts 4.
TEST_F(SkillEnrichment, TheTransientTurnsAnswerRewritesTheTriggersBlock) {
  auto end = std::make_shared<EnrichmentEnd>();
  auto finished = end->done.get_future();
  log::set_sink(end);
  fake.script(
      answer("Sure:\n```json\n[\"Slides\", \"幻灯片\", \"say \\\"hi\\\"\", \"deck\"]\n```"));
  auto installed = run(install_skill_md_content(
      *state_,
      "---\nname: Deck Maker\ndescription: Makes decks\ntriggers:\n  - deck\n  - slides\n"
      "version: \"1\"\n---\nbody",
      std::nullopt, "manual"));
  ASSERT_TRUE(installed) << installed.error().text();
  // Waiting for the end line before reading the file ensures enrichment has finished writing it.
  EXPECT_EQ(finished.get(), "Enriched triggers for skill 'Deck Maker': 4 keywords");
  EXPECT_EQ(read(fs::path(installed->path) / "SKILL.md"),
            "---\nname: Deck Maker\ndescription: Makes decks\n\ntriggers:\n  - \"deck\"\n"
            "  - \"slides\"\n  - \"幻灯片\"\n  - \"say \\\"hi\\\"\"\nversion: \"1\"\n---\nbody");
  // The last exec call's stdin carries the skill's name, description and existing triggers,
  // followed by the fixed instructions.
  const std::string input = fake.exec_log().back()["stdin"];
  EXPECT_NE(input.find("Name: Deck Maker\nDescription: Makes decks\nExisting triggers: deck, "
                       "slides\n\nGenerate 10-20 trigger keywords"),
            std::string::npos);
  EXPECT_NE(input.find(std::string(kEnrichmentInstructions)), std::string::npos);
}

TEST_F(SkillEnrichment, AFailedTurnLeavesTheFileAsInstalled) {
  auto end = std::make_shared<EnrichmentEnd>();
  auto finished = end->done.get_future();
  log::set_sink(end);
  // exec reads its stdin, prints nope to stderr and exits with code 3, so enrichment fails.
  fake.script({{"exec", {{{"read_stdin", true}}, {{"stderr", "nope"}}, {{"exit", 3}}}}});
  const std::string text = "---\nname: Plain\n---\nbody";
  auto installed = run(install_skill_md_content(*state_, text, std::nullopt, "manual"));
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(finished.get(),
            "Trigger enrichment failed (non-fatal): Codex error: codex exec "
            "returned exit code 3: nope");
  // The failure is logged as non-fatal, the install still succeeds and the file keeps its
  // installed text.
  EXPECT_EQ(read(fs::path(installed->path) / "SKILL.md"), text);
}

}  // namespace
}  // namespace vv::skills
