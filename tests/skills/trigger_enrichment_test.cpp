/*
 * Tests trigger enrichment: building the keyword prompt, cutting a JSON array out of an answer,
 * merging new keywords into existing ones, and rewriting the triggers block of a SKILL.md front
 * matter. The EnrichmentRun fixture then drives the whole run: it hands a TransientTurn callable
 * the instructions, waits for its answer on the fixture's clock, and writes the merged list into
 * the file. Every failure, including a timeout, is only logged and leaves the file as it was.
 */
#include "skills/trigger_enrichment.hpp"

#include <gtest/gtest.h>

#include "skills/skill_test_fixture.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

TEST(TriggerEnrichment, ThePromptNamesTheSkillAndItsTriggers) {
  Skill s;
  s.name = "PPT";
  s.description = "Slides";
  // With no existing triggers the prompt has no "Existing triggers" line, and a blank line follows
  // the description.
  EXPECT_EQ(enrichment_prompt(s),
            "You are a multilingual keyword expert. Given this skill:\nName: PPT\nDescription: "
            "Slides\n\nGenerate 10-20 trigger keywords in both Chinese and English that a user "
            "might say when they need this skill. Include synonyms, abbreviations, and common "
            "phrases. Return ONLY a JSON array of strings, no explanation, no markdown fences.\n"
            "Example: [\"pptx\",\"PPT\",\"幻灯片\",\"演示文稿\",\"presentation\",\"slideshow\"]");
  // With triggers set, a line joining them with ", " goes right after the description.
  s.triggers = {"a", "b"};
  EXPECT_NE(enrichment_prompt(s).find("\nDescription: Slides\nExisting triggers: a, b\n\n"),
            std::string::npos);
}

TEST(TriggerEnrichment, AnswersAreCutFromTheFirstOpeningToTheLastClosingBracket) {
  // The text from the first "[" to the last "]" is parsed, so prose and code fences around the
  // array are ignored. "none" has no "[", "] then [" has no "]" after its "[", and "[1, 2]" is
  // valid JSON but not strings.
  EXPECT_EQ(parse_trigger_answer("Sure:\n```json\n[\"a\", \"b\"]\n```")
                .value_or(std::vector<std::string>{"?"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_trigger_answer("none").error(), "No JSON array in response");
  EXPECT_EQ(parse_trigger_answer("] then [").error(), "No closing ] in response");
  EXPECT_TRUE(parse_trigger_answer("[1, 2]").error().starts_with("Failed to parse trigger JSON: "));
}

TEST(TriggerEnrichment, MergingDropsCaseDuplicatesOfExistingTriggersOnly) {
  // New triggers are trimmed, and blank ones are dropped. One is dropped only when it matches an
  // existing trigger ignoring case (" ppt " against "PPT"), so repeats among the new ones ("Deck",
  // "deck", "Deck") all stay.
  EXPECT_EQ(merge_triggers({"PPT", "slides"}, {" ppt ", "", "  ", "Deck", "deck", "Deck"}),
            (std::vector<std::string>{"PPT", "slides", "Deck", "deck", "Deck"}));
}

TEST(TriggerEnrichment, TheBlockIsWrittenWhereTheFrontMatterAllowsIt) {
  const std::vector<std::string> merged = {"a", "say \"hi\""};
  // Each trigger is written double-quoted with its inner quotes escaped, and the block starts with
  // a newline.
  const std::string block = "\ntriggers:\n  - \"a\"\n  - \"say \\\"hi\\\"\"";
  struct Case {
    std::string in, out;
  };
  // An existing triggers list is replaced in place, keeping the keys around it. Front matter
  // without the key gets the block before its closing line. "triggers:" inside another key's value
  // is not a key, so that text comes back unchanged.
  for (const auto& c : std::vector<Case>{
           {"---\nname: x\ntriggers:\n  - old\n  - older\nversion: \"1\"\n---\nbody",
            "---\nname: x\n" + block + "\nversion: \"1\"\n---\nbody"},
           {"---\nname: x\n---\nbody", "---\nname: x\n" + block + "\n---\nbody"},
           {"---\r\nname: x\r\n---\r\nbody",
            "---\n" + block + "\r\nname: x\r\n---\n" + block + "\r\nbody"},
           {"---\nname: x\ndescription: no triggers: here\n---\nb",
            "---\nname: x\ndescription: no triggers: here\n---\nb"},
           {"---\nname: x\n---\ntriggers:\n  - in body\n", "---\nname: x\n---\n" + block + "\n"},
       }) {
    auto out = rewrite_triggers(c.in, merged);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.out) << c.in;
  }
}

class EnrichmentRun : public testing::SkillsTest {
 protected:
  // The file sits in the temporary profile's root, and the skill starts with the single trigger
  // "PPT".
  fs::path file_ = profile_.root / "SKILL.md";
  Skill skill_ = [] {
    Skill s;
    s.name = "PPT";
    s.triggers = {"PPT"};
    return s;
  }();
  void enrich(TransientTurn turn) {
    // run blocks until the enrichment task has finished, so each test can check the file and the
    // log right after enrich returns.
    run(enrich_skill_triggers(std::move(turn), *clock_, skill_, file_));
  }
};

TEST_F(EnrichmentRun, AnAnswerIsMergedIntoTheFile) {
  write_file(file_, "---\nname: PPT\ntriggers:\n  - PPT\n---\nbody");
  std::string asked;
  // The turn's second argument is the instructions it records. Its answer's "ppt" repeats the
  // existing "PPT" ignoring case, so the file ends up with PPT, 幻灯片 and deck.
  enrich([&](std::string,
             std::string instructions) -> async::Task<std::expected<std::string, std::string>> {
    asked = instructions;
    co_return "Here: [\"ppt\", \"幻灯片\", \"deck\"]";
  });
  EXPECT_EQ(asked, "Return only the requested JSON array. Do not call tools.");
  // The old list is replaced, and the blank line after "name" comes from the block's leading
  // newline.
  EXPECT_EQ(read_file(file_),
            "---\nname: PPT\n\ntriggers:\n  - \"PPT\"\n  - \"幻灯片\"\n  - \"deck\"\n---\nbody");
  EXPECT_EQ(logged("ondrelle_tormalind_lib::commands::config::skills"),
            (std::vector<std::string>{"Enriched triggers for skill 'PPT': 3 keywords"}));
}

TEST_F(EnrichmentRun, FailuresAreOnlyLoggedAndLeaveTheFile) {
  const std::string text = "---\nname: PPT\n---\nbody";
  write_file(file_, text);
  enrich([](std::string, std::string) -> async::Task<std::expected<std::string, std::string>> {
    co_return std::unexpected("runtime gone");
  });
  enrich([](std::string, std::string) -> async::Task<std::expected<std::string, std::string>> {
    co_return "no array";
  });
  // An empty array leaves the file untouched and adds no log line, which is why three lines are
  // logged for four runs.
  enrich([](std::string, std::string) -> async::Task<std::expected<std::string, std::string>> {
    co_return "[]";
  });
  // A null turn is reported as an uninitialised runtime rather than being called.
  enrich(nullptr);
  EXPECT_EQ(read_file(file_), text);
  EXPECT_EQ(logged("ondrelle_tormalind_lib::commands::config::skills"),
            (std::vector<std::string>{
                "Trigger enrichment failed (non-fatal): Codex error: runtime gone",
                "Trigger enrichment failed (non-fatal): No JSON array in response",
                "Trigger enrichment failed (non-fatal): Codex error: Codex runtime is not "
                "initialized"}));
}

TEST_F(EnrichmentRun, ATurnPastTwentySecondsIsAbandoned) {
  write_file(file_, "---\nname: PPT\n---\nbody");
  auto clock = clock_;
  std::thread mover([clock] {
    // The turn sleeps on the clock, and so does the limit.
    clock->wait_for_sleepers(3);
    clock->advance(std::chrono::seconds(21));
  });
  enrich([clock](std::string, std::string) -> async::Task<std::expected<std::string, std::string>> {
    co_await clock->sleep_for(std::chrono::seconds(60));
    co_return "[\"late\"]";
  });
  // enrich returns only after the run is abandoned, and the mover is joined before the log is
  // read.
  mover.join();
  EXPECT_EQ(logged("ondrelle_tormalind_lib::commands::config::skills"),
            (std::vector<std::string>{
                "Trigger enrichment failed (non-fatal): Codex trigger enrichment timed out"}));
}

}  // namespace
}  // namespace vv::skills
