#include "ide/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ide/ide_fixture.hpp"
#include "util/json/record.hpp"
#include "util/time.hpp"

namespace vv::ide {
namespace {

using testing::IdeFixture;
namespace fs = std::filesystem;

// Sets PATH for the scope (this test's process only).
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH")) {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class Search : public IdeFixture {
 protected:
  std::vector<SearchResult> search(std::string query, bool case_sensitive = false,
                                   std::optional<std::string> pattern = std::nullopt) {
    auto r =
        run(search_files(runtime_, clock_, {dir(), std::move(query), pattern, case_sensitive}));
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<SearchResult>{});
  }
  static std::vector<std::string> keys(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results)
      out.push_back(r.path + ":" + std::to_string(r.line) + ":" + r.text);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The walker with a deadline it never reaches.
  std::vector<SearchResult> fallback(const SearchQuery& q) {
    auto r = search_fallback(q, clock_, clock_.steady_now() + std::chrono::hours(1));
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<SearchResult>{});
  }
  // An empty folder on PATH: no rg, so the walker answers.
  std::string no_rg_path() {
    fs::create_directories(profile_.root / "empty-bin");
    return (profile_.root / "empty-bin").string();
  }
};

TEST_F(Search, RipgrepAndTheWalkerAgreeOnAPlainTree) {
  put("src/main.rs", "fn main() {\n    let Foo = 1;\n}\n");
  put("src/lib.rs", "// foo here\npub fn x() {}\n");
  put("docs/readme.md", "FOO bar\nnothing\n");
  put("big.txt", std::string(2000000, 'a') + "\nfoo\n");  // past both size caps
  const auto with_rg = search("foo");
  std::vector<SearchResult> without;
  {
    ScopedPath path(no_rg_path());
    without = search("foo");
  }
  EXPECT_EQ(keys(with_rg), keys(without));
  EXPECT_EQ(keys(with_rg),
            (std::vector<std::string>{"docs/readme.md:1:FOO bar", "src/lib.rs:1:// foo here",
                                      "src/main.rs:2:    let Foo = 1;"}));
  EXPECT_TRUE(search("foo", true).size() == 1);
  EXPECT_TRUE(search("   ").empty());
}

TEST_F(Search, WalkerDiffersWhereItsRulesSay) {
  put("a.rs", "foo.*bar\nfoo x bar\n  trailing  \n");
  for (int i = 0; i < 8; ++i)
    put("many.txt", std::string("hit\n") + std::string("hit\n") + "hit\nhit\nhit\nhit\nhit\nhit\n");
  put("build/skip.rs", "foo x bar\n");
  put(".vscode/s.rs", "foo x bar\n");
  SearchQuery q{dir(), "foo.*bar", std::nullopt, false};
  EXPECT_EQ(fallback(q).size(), 1u);  // literal only
  // A regular expression for rg, which also searches the build folder the walker skips.
  EXPECT_EQ(search("foo.*bar", false, "*.rs").size(), 3u);
  q.query = "hit";
  EXPECT_EQ(fallback(q).size(), 8u);
  EXPECT_EQ(search("hit").size(), 5u);
  q.query = "trailing";
  EXPECT_EQ(fallback(q)[0].text, "  trailing  ");
  EXPECT_EQ(search("trailing")[0].text, "  trailing");
  q.query = "foo";
  q.file_pattern = "*.md";
  EXPECT_TRUE(fallback(q).empty());
}

TEST_F(Search, NeverReadsOutsideTheProjectAndCapsAt500) {
  std::ofstream(profile_.root / "secret.txt") << "needle outside\n";
  fs::create_symlink(profile_.root / "secret.txt", project_ / "link.txt");
  fs::create_directory_symlink(profile_.root, project_ / "up");
  put("in.txt", "needle inside\n");
  EXPECT_EQ(keys(search("needle")), (std::vector<std::string>{"in.txt:1:needle inside"}));
  {
    ScopedPath path(no_rg_path());
    EXPECT_EQ(keys(search("needle")), (std::vector<std::string>{"in.txt:1:needle inside"}));
  }
  for (int f = 0; f < 120; ++f) put("many/f" + std::to_string(f) + ".txt", "x\nx\nx\nx\nx\n");
  // 600 matches: the answer holds 500 and its last one says there were more.
  SearchQuery q{dir(), "x", std::nullopt, false};
  for (const auto& results : {search("x"), fallback(q)}) {
    ASSERT_EQ(results.size(), kSearchResultLimit);
    EXPECT_EQ(results.back().truncated, true);
    EXPECT_EQ(std::count_if(results.begin(), results.end(),
                            [](const SearchResult& r) { return r.truncated.has_value(); }),
              1);
  }
}

// ripgrep's output is read as it comes and the reading ends one match past the limit (lowered
// here), with ripgrep itself: a search whose output would never end still answers at once.
// Exactly the limit is no cut.
TEST_F(Search, ReadingStopsOneMatchPastTheLimitAndSaysTheResultsWereCut) {
  // A folder of its own for each script: none is rewritten while a child may still run it.
  const auto fake_rg = [&](int matches, bool endless) {
    const fs::path bin = profile_.root / ("fake-rg-" + std::to_string(matches));
    fs::create_directories(bin);
    std::ofstream script(bin / "rg");
    script << "#!/bin/sh\n"
           << "for i in $(seq " << matches << "); do\n"
           << "  printf '{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"" << dir()
           << "/f%s.txt\"},\"lines\":{\"text\":\"hit\\\\n\"},\"line_number\":1}}\\n' $i\n"
           << "done\n"
           << (endless ? "exec sleep 3600\n" : "exit 0\n");
    script.close();
    fs::permissions(bin / "rg", fs::perms::owner_all);
    return bin.string() + ":" + std::getenv("PATH");
  };
  const auto search_limited = [&](const std::string& path_value) {
    ScopedPath path(path_value);
    SearchQuery q{dir(), "hit", std::nullopt, false};
    q.result_limit = 3;
    auto r = run(search_files(runtime_, clock_, q));
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<SearchResult>{});
  };

  const auto cut = search_limited(fake_rg(4, true));
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[2].path, "f3.txt");
  EXPECT_EQ(
      vv::json::to_text(cut[2]),
      R"({"path":"f3.txt","line":1,"column":0,"text":"hit","context_before":null,"context_after":null,"truncated":true})");
  EXPECT_FALSE(cut[1].truncated);

  const auto whole = search_limited(fake_rg(3, false));
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_FALSE(whole[2].truncated);
}

// The peak resident size of this process, in kB, from /proc/self/status.
std::uint64_t peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Files of /proc report size 0, and /proc/self/pagemap never ends in practice (8 bytes for
// every page of the address space). A search of a folder that leads there must answer without
// reading such a file whole, by ripgrep and by the walker alike.
TEST_F(Search, AFolderLeadingIntoProcAnswersWithBoundedMemory) {
  const auto link = profile_.root / "self";
  fs::create_directory_symlink("/proc/self", link);
  const std::string empty_bin = no_rg_path();
  for (bool with_rg : {true, false}) {
    std::optional<ScopedPath> path;
    if (!with_rg) path.emplace(empty_bin);
    // Writing 5 resets the peak to the present size; where the kernel refuses, the old peak
    // stays the baseline, which still shows an unbounded read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = peak_rss_kb();
    auto r = run(search_files(runtime_, clock_,
                              {link.string(), "no such text anywhere", std::nullopt, true}));
    ASSERT_TRUE(r.has_value()) << (with_rg ? "rg: " : "walker: ") << r.error().text();
    EXPECT_LT(peak_rss_kb() - before, 100u * 1024) << (with_rg ? "rg" : "walker");
  }
}

TEST_F(Search, TheWalkerStopsAtItsDeadline) {
  put("a.txt", "needle\n");
  put("sub/b.txt", "needle\n");
  platform::ManualClock clock(utc_now());
  const SearchQuery q{dir(), "needle", std::nullopt, false};
  auto in_time = search_fallback(q, clock, clock.steady_now() + std::chrono::seconds(1));
  ASSERT_TRUE(in_time.has_value());
  EXPECT_EQ(in_time->size(), 2u);
  auto late = search_fallback(q, clock, clock.steady_now());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "Search timed out");
}

TEST_F(Search, MissingFolderFailsEvenForABlankQuery) {
  auto r = run(search_files(runtime_, clock_, {dir() + "/none", "  ", std::nullopt, false}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Directory not found: " + dir() + "/none");
}

TEST(RipgrepOutput, MatchLinesOnly) {
  const std::string out =
      R"({"type":"begin","data":{"path":{"text":"/p/a.rs"}}})"
      "\n"
      R"({"type":"match","data":{"path":{"text":"/p/a.rs"},"lines":{"text":"    let x = 1;  \n"},"line_number":3}})"
      "\n"
      "not json\n"
      R"({"type":"match","data":{"lines":{"bytes":"AA=="}}})"
      "\n";
  auto r = parse_ripgrep_output(out, "/p");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(
      vv::json::to_text(r[0]),
      R"({"path":"a.rs","line":3,"column":0,"text":"    let x = 1;","context_before":null,"context_after":null})");
  EXPECT_EQ(r[1].path, "");
  EXPECT_EQ(r[1].line, 0u);
}

}  // namespace
}  // namespace vv::ide
