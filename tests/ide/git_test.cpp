/*
 * Tests the git pane: the parsers for status, diff and branch output run on fixed strings, and the
 * commands run real git in a temporary repository through a GitContext on the fixture's runtime.
 * Most cases build repositories whose own configuration, hooks, attributes, nested repositories or
 * partial-clone remotes point at a marking script. They then check that reading calls start none
 * of these programs, and that add and checkout refuse a repository's filter with an error naming
 * it. The marker file stays empty exactly when nothing ran.
 */
#include "ide/git.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ide/ide_fixture.hpp"
#include "util/json/record.hpp"

namespace vv::ide {
namespace {

using testing::IdeFixture;
namespace fs = std::filesystem;

TEST(GitParsers, StatusLinesGiveOneOrTwoEntries) {
  const std::string out =
      "MM both.txt\r\n?? new dir/a.txt\nR  old.txt -> new.txt\nUU clash.txt\nab\n?? odd -> name\n";
  std::vector<std::string> got;
  for (const auto& s : parse_git_status(out)) {
    got.push_back(s.path + "|" + s.status + "|" + (s.staged ? "1" : "0"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"both.txt|modified|1", "both.txt|modified|0",
                                           "new dir/a.txt|untracked|0", "new.txt|renamed|1",
                                           "clash.txt|unknown|1", "clash.txt|unknown|0",
                                           "name|untracked|0"}));
}

TEST(GitParsers, HunksAndRanges) {
  const std::string diff =
      "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -0,0 +1,3 @@ fn ctx\n+a\n+b\n+c\n\\ No newline\n"
      "@@ -5 +5 @@\n-x\r\n+y\r\n@@ -9,2 @@\n+skipped\n@@ -12,x +7,2 @@\n context\n";
  auto hunks = parse_diff_hunks(diff);
  ASSERT_EQ(hunks.size(), 3u);
  EXPECT_EQ(
      vv::json::to_text(hunks[0]),
      R"({"old_start":0,"old_lines":0,"new_start":1,"new_lines":3,"content":"+a\n+b\n+c\n"})");
  EXPECT_EQ(hunks[1].old_lines, 1u);
  EXPECT_EQ(hunks[1].new_start, 5u);
  EXPECT_EQ(hunks[1].content, "-x\n+y\n");
  EXPECT_EQ(hunks[2].old_start, 12u);
  EXPECT_EQ(hunks[2].old_lines, 1u);
  EXPECT_EQ(hunks[2].content, " context\n");
}

// Fields split on '|' as name, current mark, last commit and time; extra bars stay in the time
// ("b|c"), and "lonely" has too few fields to count. The current branch comes first, then byte
// order, so "Beta" (B is 66) sorts before "zeta"; "Beta| " has no last_commit.
TEST(GitParsers, BranchesCurrentFirstThenByBytes) {
  auto branches = parse_branch_list(
      "zeta| |s1|t1\nalpha|*|s2|2024-01-01 10:00:00 +0800\nzir/fix| |a|b|c\nBeta| \nlonely\n");
  std::vector<std::string> names;
  for (auto& b : branches) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "zeta", "zir/fix"}));
  EXPECT_TRUE(branches[0].is_current);
  EXPECT_EQ(branches[3].last_commit_time, "b|c");
  EXPECT_TRUE(branches[3].is_zir);
  EXPECT_FALSE(branches[1].last_commit.has_value());
}

class Git : public IdeFixture {
 protected:
  // Each call builds a new context over the fixture's runtime, clock and project folder.
  GitContext git() { return GitContext{runtime_, clock_, dir()}; }
};

TEST_F(Git, StatusStageCommitAndBranchesOnARealRepository) {
  // Without a .git folder, status answers an empty list, not an error.
  EXPECT_TRUE(run(git_status(git())).value().empty());  // no .git yet
  init_repo();
  put("a.txt", "one\ntwo\n");
  put("sub/b.txt", "b\n");
  auto status = run(git_status(git()));
  ASSERT_TRUE(status.has_value()) << status.error().text();
  ASSERT_EQ(status->size(), 2u);
  EXPECT_EQ((*status)[0].status, "untracked");

  // A message of only whitespace counts as empty; with nothing staged, the commit is refused with
  // a hint rather than run.
  auto empty = run(git_commit(git(), " \n "));
  EXPECT_EQ(empty.error().text(), "Commit message cannot be empty");
  auto nothing = run(git_commit(git(), "msg"));
  EXPECT_EQ(nothing.error().text(),
            "Nothing staged to commit. Stage files with + in the Changes list first.");

  ASSERT_TRUE(run(git_add_all(git())).has_value());
  const std::string message = "Say \"hi\" and 'bye'\n\nsecond line";
  auto committed = run(git_commit(git(), message));
  ASSERT_TRUE(committed.has_value()) << committed.error().text();
  // The message reaches git byte for byte, quotes and blank line included; %B adds the two
  // trailing newlines.
  EXPECT_EQ(capture("git log -1 --format=%B"), message + "\n\n");

  put("a.txt", "one\nTWO\n");
  ASSERT_TRUE(run(git_add(git(), "a.txt")).has_value());
  status = run(git_status(git()));
  ASSERT_EQ(status->size(), 1u);
  EXPECT_TRUE((*status)[0].staged);
  ASSERT_TRUE(run(git_reset(git(), "a.txt")).has_value());
  EXPECT_FALSE(run(git_status(git()))->at(0).staged);
  // Passes if git_add fails, or if no file named "-A" exists in the project.
  ASSERT_TRUE(run(git_add(git(), "-A")).has_value() == false ||
              !fs::exists(project_ / "-A"));  // a dash path is a path, never an option

  // With no revision given, original is the committed text and modified is the working file's
  // text.
  auto diff = run(git_diff(git(), "a.txt", std::nullopt));
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(diff->original, "one\ntwo\n");
  EXPECT_EQ(diff->modified, "one\nTWO\n");
  ASSERT_EQ(diff->hunks.size(), 1u);
  EXPECT_EQ(diff->hunks[0].content, " one\n-two\n+TWO\n");

  auto at_ref = run(git_file_at_ref(git(), "a.txt", "HEAD"));
  ASSERT_TRUE(at_ref.has_value());
  // The path gains "@HEAD", size writes as 0 and language as null for text read at a revision.
  EXPECT_EQ(
      vv::json::to_text(*at_ref),
      R"({"path":"a.txt@HEAD","content":"one\ntwo\n","encoding":"utf-8","is_binary":false,"size":0,"language":null})");
  auto missing = run(git_file_at_ref(git(), "nope.txt", "HEAD"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("git show failed: git error: "))
      << missing.error().text();

  // Creating a branch also switches to it, so "zir/fix" is current, comes first and has is_zir
  // set.
  auto created = run(git_create_branch(git(), "zir/fix"));
  ASSERT_TRUE(created.has_value()) << created.error().text();
  auto branches = run(git_branches(git()));
  ASSERT_TRUE(branches.has_value());
  ASSERT_EQ(branches->size(), 2u);
  EXPECT_EQ((*branches)[0].name, "zir/fix");
  EXPECT_TRUE((*branches)[0].is_current);
  EXPECT_TRUE((*branches)[0].is_zir);
  // last_commit holds the subject, the first line of the committed message.
  EXPECT_EQ((*branches)[1].last_commit, "Say \"hi\" and 'bye'");
  ASSERT_TRUE(run(git_checkout(git(), "main")).has_value());
  EXPECT_TRUE(run(git_branches(git()))->at(0).name == "main");
  auto bad = run(git_checkout(git(), "no-such-branch"));
  EXPECT_TRUE(bad.error().text().starts_with("git checkout failed: git error: "));
}

// Revisions and branch names that start with a dash are refused before git can read them as
// options, so "--output=" never gets to write a file.
TEST_F(Git, OptionLikeRevisionsAndEscapingPathsAreRefused) {
  init_repo();
  put("a.txt", "x\n");
  ASSERT_TRUE(sh("git add -A && git commit -qm init"));
  const fs::path victim = profile_.root / "written-by-git";
  auto diff = run(git_diff(git(), "a.txt", "--output=" + victim.string()));
  ASSERT_FALSE(diff.has_value());
  EXPECT_EQ(diff.error().text(),
            "git diff failed: git error: invalid revision '--output=" + victim.string() + "'");
  EXPECT_FALSE(fs::exists(victim));
  struct Case {
    std::string text;
    std::string want;
  } refusals[] = {
      {run(git_file_at_ref(git(), "a.txt", "-p")).error().text(),
       "git show failed: git error: invalid revision '-p'"},
      {run(git_checkout(git(), "--orphan=x")).error().text(),
       "git checkout failed: git error: invalid branch name '--orphan=x'"},
      {run(git_create_branch(git(), "-f")).error().text(),
       "git create branch failed: git error: invalid branch name '-f'"},
  };
  for (const auto& c : refusals) EXPECT_EQ(c.text, c.want);

  // The text on disk is read only inside the project.
  std::ofstream(profile_.root / "secret.txt") << "secret";
  fs::create_symlink(profile_.root / "secret.txt", project_ / "link.txt");
  // Leaving the project through "..", through a symlink, or with an absolute path gives empty
  // modified text, not the file's bytes and not an error.
  EXPECT_EQ(run(git_diff(git(), "../secret.txt", std::nullopt))->modified, "");
  EXPECT_EQ(run(git_diff(git(), "link.txt", std::nullopt))->modified, "");
  EXPECT_EQ(run(git_diff(git(), (profile_.root / "secret.txt").string(), std::nullopt))->modified,
            "");
  EXPECT_EQ(run(git_diff(git(), "a.txt", std::nullopt))->modified, "x\n");
}

// The repository check comes before the message check, so an empty message still gets "Not a git
// repository"; branches and diff answer empty there instead of failing.
TEST_F(Git, CommitOutsideARepositoryAndFailingGit) {
  EXPECT_EQ(run(git_commit(git(), "")).error().text(), "Not a git repository");
  EXPECT_TRUE(run(git_branches(git()))->empty());
  auto diff = run(git_diff(git(), "a.txt", std::nullopt));
  ASSERT_TRUE(diff.has_value());
  EXPECT_TRUE(diff->original.empty());
  EXPECT_TRUE(diff->hunks.empty());
  GitContext nowhere{runtime_, clock_, dir() + "/missing"};
  // A folder that does not exist makes the git process itself fail, and the error says so.
  auto r = run(git_add_all(nowhere));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("git add -A failed: git command failed: "))
      << r.error().text();
}

// A repository whose own configuration points the programs git can start at a script that
// leaves a mark (and passes its input through, as a harmless filter would).
class GitOwnPrograms : public Git {
 protected:
  // The script appends "$0 $*" to the marker and then copies stdin to stdout, so as a filter it
  // leaves content unchanged. *.txt goes through the filter and diff driver "mark", and *.md
  // through a filter whose name, "odd=name", holds an equals sign. Committing makes later edits
  // show as modifications.
  void SetUp() override {
    init_repo();
    std::ofstream(program_) << "#!/bin/sh\necho \"$0 $*\" >> '" << marker_.string() << "'\ncat\n";
    fs::permissions(program_, fs::perms::owner_all);
    put(".gitattributes", "*.txt filter=mark diff=mark\n*.md filter=odd=name\n");
    put("a.txt", "hello\n");
    put("b.md", "bravo\n");
    ASSERT_TRUE(sh("git add -A && git commit -qm init"));
  }
  // Sets a key in the project's own git configuration and fails the test, naming the key, if git
  // config fails.
  void set(const std::string& key, const std::string& value) const {
    ASSERT_TRUE(sh("git config '" + key + "' '" + value + "'")) << key;
  }
  void set_program(const std::string& key) const { set(key, program_.string()); }
  // Each hook is a copy of the marking script, so any hook that ran would leave a line in the
  // marker.
  void add_hook(const std::string& name) const {
    fs::create_directories(project_ / ".git/hooks");
    fs::copy_file(program_, project_ / ".git/hooks" / name);
  }
  // What the marking script recorded, one line per run.
  std::string marks() const {
    std::ifstream in(marker_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Script and marker sit in the profile root, outside the project, so neither shows in status.
  fs::path program_ = profile_.root / "mark.sh";
  fs::path marker_ = profile_.root / "ran";
};

// Points every program key that status or diff might consult at the script, including the filter
// named with '='. With filter.mark.required set, git may not fall back to unfiltered content, yet
// both calls must still answer.
TEST_F(GitOwnPrograms, StatusAndDiffStartNoneAndStillAnswer) {
  for (const char* key : {"core.fsmonitor", "diff.external", "diff.mark.command",
                          "diff.mark.textconv", "filter.mark.clean", "filter.mark.smudge",
                          "filter.odd=name.process", "core.pager", "pager.diff"}) {
    set_program(key);
  }
  set("filter.mark.required", "true");
  add_hook("post-index-change");
  // Same sizes, other bytes: git must read both files to tell, which is where it would clean.
  put("a.txt", "HELLO\n");
  put("b.md", "BRAVO\n");

  auto status = run(git_status(git()));
  ASSERT_TRUE(status.has_value()) << status.error().text();
  std::vector<std::string> got;
  for (const auto& s : *status)
    got.push_back(s.path + "|" + s.status + "|" + (s.staged ? "1" : "0"));
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt|modified|0", "b.md|modified|0"}));

  auto diff = run(git_diff(git(), "a.txt", std::nullopt));
  ASSERT_TRUE(diff.has_value()) << diff.error().text();
  EXPECT_EQ(diff->original, "hello\n");
  EXPECT_EQ(diff->modified, "HELLO\n");
  ASSERT_EQ(diff->hunks.size(), 1u);
  // The hunk holds the raw bytes, since no textconv or external diff ran.
  EXPECT_EQ(diff->hunks[0].content, "-hello\n+HELLO\n");
  EXPECT_EQ(marks(), "");
}

// Sets core.fsmonitor and hooks for each commit, checkout and ref step; commit, branch creation
// and checkout must each succeed with an empty marker.
TEST_F(GitOwnPrograms, CommitAndBranchesRunNoHook) {
  set_program("core.fsmonitor");
  for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit",
                           "post-checkout", "post-index-change", "reference-transaction"}) {
    add_hook(hook);
  }
  put("c.txt", "charlie\n");
  ASSERT_TRUE(run(git_add_all(git())).has_value());
  auto committed = run(git_commit(git(), "second"));
  ASSERT_TRUE(committed.has_value()) << committed.error().text();
  EXPECT_EQ(capture("git log -1 --format=%s"), "second\n");
  ASSERT_TRUE(run(git_create_branch(git(), "topic")).has_value());
  ASSERT_TRUE(run(git_checkout(git(), "main")).has_value());
  EXPECT_EQ(marks(), "");
}

// A signed commit says which program of the repository's was refused; an unsigned one does
// not need it and goes through.
TEST_F(GitOwnPrograms, TheRepositorysSigningProgramIsNotRun) {
  // With commit.gpgSign on, the commit fails naming gpg.program and its value rather than starting
  // it. Once signing is off, the same call commits, and the script has still never run.
  set_program("gpg.program");
  set("commit.gpgSign", "yes");
  put("c.txt", "charlie\n");
  ASSERT_TRUE(run(git_add_all(git())).has_value());
  auto committed = run(git_commit(git(), "signed?"));
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().text(),
            "git commit failed: git error: the repository's own signing program gpg.program "
            "would run '" +
                program_.string() +
                "'; set the same signing program in your global git configuration to allow it");
  EXPECT_EQ(marks(), "");

  set("commit.gpgSign", "0");
  auto unsigned_commit = run(git_commit(git(), "unsigned"));
  ASSERT_TRUE(unsigned_commit.has_value()) << unsigned_commit.error().text();
  EXPECT_EQ(capture("git log -1 --format=%s"), "unsigned\n");
  EXPECT_EQ(marks(), "");
}

// A partial clone whose configuration allows a transport itself: fetching a missing object
// would start the program its remote names. Every call that needs an object answers without
// it, whichever transport the repository allows.
TEST_F(GitOwnPrograms, AHostilePartialCloneFetchesNothing) {
  const fs::path fetcher = profile_.root / "fetch.sh";
  // The fetcher leaves a mark and exits 1, so any fetch that started it would show even though the
  // fetch fails.
  std::ofstream(fetcher) << "#!/bin/sh\necho \"$0 $*\" >> '" << marker_.string() << "'\nexit 1\n";
  fs::permissions(fetcher, fs::perms::owner_all);
  // Lets the clone below ask the project for a blob-less (--filter=blob:none) copy.
  ASSERT_TRUE(sh("git config uploadpack.allowFilter true"));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
  } cases[] = {
      {"ext",
       {{"protocol.ext.allow", "always"}, {"remote.origin.url", "ext::" + fetcher.string()}}},
      {"file",
       {{"protocol.file.allow", "always"},
        {"protocol.allow", "always"},
        {"remote.origin.url", dir()},
        {"remote.origin.uploadpack", fetcher.string()}}},
  };
  for (const auto& c : cases) {
    const fs::path clone = profile_.root / ("clone-" + c.name);
    ASSERT_TRUE(sh("git clone -q --no-local --filter=blob:none --no-checkout \"file://$PWD\" '" +
                   clone.string() + "'"));
    std::string configure = "cd '" + clone.string() + "'";
    for (const auto& [key, value] : c.settings) {
      configure += " && git config '" + key + "' '" + value + "'";
    }
    ASSERT_TRUE(sh(configure + " && git config extensions.partialClone origin")) << c.name;
    // Proves some objects are really missing, so reading a.txt would need a fetch.
    ASSERT_TRUE(sh("test -n \"$(git -C '" + clone.string() +
                   "' rev-list --objects --missing=print HEAD | grep '^?')\""))
        << c.name << ": no object is missing";
    const GitContext partial{runtime_, clock_, clone.string()};

    // Showing a blob that is not present fails with a git error instead of fetching it, and diff
    // answers with empty original text.
    auto shown = run(git_file_at_ref(partial, "a.txt", "HEAD"));
    ASSERT_FALSE(shown.has_value()) << c.name;
    EXPECT_TRUE(shown.error().text().starts_with("git show failed: git error: "))
        << shown.error().text();
    EXPECT_EQ(run(git_diff(partial, "a.txt", std::nullopt))->original, "") << c.name;
    (void)run(git_status(partial));
    (void)run(git_reset(partial, "a.txt"));
    (void)run(git_reset_all(partial));
    (void)run(git_add_all(partial));
    (void)run(git_commit(partial, "lazy"));
    (void)run(git_create_branch(partial, "lazy"));
    (void)run(git_checkout(partial, "main"));
    // The results above are ignored on purpose; only whether any of them started the fetcher
    // counts.
    EXPECT_EQ(marks(), "") << c.name;
  }
}

// A populated nested repository registered as a gitlink, whose own configuration runs a clean
// filter on a file it must read to tell whether it changed; its .gitmodules asks for a full
// look into it. Status and diff still tell only whether the recorded commit moved; adding and
// checking out, which must look into it, refuse its filter.
TEST_F(GitOwnPrograms, AHostileNestedRepositoryRunsNothingThroughStatusOrDiff) {
  const fs::path inner = project_ / "inner";
  fs::create_directories(inner);
  const std::string in_inner = "cd '" + inner.string() + "' && ";
  // The nested repository commits n.txt first and only then sets its required clean filter, so its
  // own setup runs nothing.
  ASSERT_TRUE(sh(in_inner +
                 "git init -q -b main . && git config user.email t@example.com && "
                 "git config user.name Tester && echo '*.txt filter=own' > .gitattributes && "
                 "echo quiet > n.txt && git add -A && git commit -qm inner && "
                 "git config filter.own.clean '" +
                 program_.string() + "' && git config filter.own.required true"));
  // ignore = none in .gitmodules asks for a full look into the nested repository.
  put(".gitmodules", "[submodule \"inner\"]\n\tpath = inner\n\tignore = none\n");
  // The outer add overrides the filter with cat on the command line, so recording the gitlink runs
  // no script either.
  ASSERT_TRUE(
      sh("git -c filter.own.clean=cat -c advice.addEmbeddedRepo=false add .gitmodules inner && "
         "git commit -qm nested"));
  put("inner/n.txt", "QUIET\n");  // same size, other bytes: only the clean filter can tell

  auto status = run(git_status(git()));
  ASSERT_TRUE(status.has_value()) << status.error().text();
  // The edit inside inner does not count: status compares only the recorded commit.
  EXPECT_TRUE(status->empty()) << vv::json::to_text(*status);
  auto diff = run(git_diff(git(), "inner", std::nullopt));
  ASSERT_TRUE(diff.has_value());
  EXPECT_TRUE(diff->hunks.empty());
  EXPECT_EQ(marks(), "");

  // A new commit in the nested repository still shows, read without its git.
  ASSERT_TRUE(sh(in_inner + "git -c filter.own.clean=cat commit -qam moved"));
  ASSERT_EQ(marks(), "");
  status = run(git_status(git()));
  ASSERT_TRUE(status.has_value()) << status.error().text();
  ASSERT_EQ(status->size(), 1u);
  // The new inner commit moves the gitlink, which shows as one unstaged "modified" entry read
  // without the nested git.
  EXPECT_EQ(vv::json::to_text(status->at(0)),
            R"({"path":"inner","status":"modified","staged":false})");
  diff = run(git_diff(git(), "inner", std::nullopt));
  ASSERT_EQ(diff->hunks.size(), 1u);
  // The gitlink's diff is the "Subproject commit" line pair, not file content.
  EXPECT_TRUE(diff->hunks[0].content.starts_with("-Subproject commit ")) << diff->hunks[0].content;
  EXPECT_EQ(marks(), "");

  // Adding and checking out cannot help starting its git: they refuse its filter, naming it.
  put("inner/n.txt", "QUITE\n");
  // The refusal names the nested repository's path, the filter key and the command it would run.
  const std::string refusal =
      "git error: in the nested repository 'inner', the repository's "
      "own filter filter.own.clean would run '" +
      program_.string() + "'";
  // All three calls must fail with that refusal in their text, and the marker stays empty.
  for (const auto& text :
       {run(git_add_all(git())).error().text(), run(git_add(git(), "inner")).error().text(),
        run(git_checkout(git(), "main")).error().text()}) {
    EXPECT_NE(text.find(refusal), std::string::npos) << text;
  }
  EXPECT_EQ(marks(), "");
}

// A repository someone sent, whose configuration points every program git can start at the
// marking script; `sub` is a gitlink to a commit of the same repository, so showing it prints
// that commit's diff of a textconv file. No call of the pane runs any of them.
TEST_F(GitOwnPrograms, AHostileRepositoryRunsNothingThroughAnyCall) {
  put("a.txt", "hello two\n");
  fs::create_directories(project_ / "sub");
  // update-index --cacheinfo 160000 records the current HEAD as a gitlink at sub, the same
  // repository's own commit.
  ASSERT_TRUE(
      sh("git commit -qam two && git update-index --add --cacheinfo 160000,$(git rev-parse "
         "HEAD),sub && git commit -qm sub"));
  put("c.txt", "charlie\n");
  // c.txt is staged so the later git_commit has something to commit.
  ASSERT_TRUE(sh("git add c.txt"));  // staged for the commit below
  for (const char* key :
       {"core.fsmonitor", "diff.external", "diff.mark.command", "diff.mark.textconv",
        "filter.mark.clean", "filter.mark.smudge", "filter.mark.process", "filter.odd=name.process",
        "core.pager", "pager.show", "pager.diff", "core.editor", "sequence.editor",
        "core.sshCommand", "credential.helper"}) {
    // Sets the script for every listed program key, including pager, editor, ssh and credential
    // keys.
    set_program(key);
  }
  set("status.submoduleSummary", "true");
  set("diff.submodule", "diff");
  set("submodule.recurse", "true");
  set("log.showSignature", "true");
  // gpg.program is set while commit.gpgsign stays false from init_repo, so the commit below needs
  // no signing.
  set_program("gpg.program");
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout",
                           "post-index-change", "reference-transaction"}) {
    add_hook(hook);
  }
  put("a.txt", "HELLO TWO\n");

  EXPECT_TRUE(run(git_status(git())).has_value());
  for (const char* path : {"a.txt", "sub"}) {
    // HEAD~2 is the init commit, so this diff spans both later commits, the gitlink's included.
    EXPECT_TRUE(run(git_diff(git(), path, std::string("HEAD~2"))).has_value()) << path;
    auto shown = run(git_file_at_ref(git(), path, "HEAD"));
    ASSERT_TRUE(shown.has_value()) << shown.error().text();
  }
  // The text is the stored blob at HEAD, not the staged or working text.
  EXPECT_EQ(run(git_file_at_ref(git(), "a.txt", "HEAD"))->content, "hello two\n");
  EXPECT_TRUE(run(git_branches(git())).has_value());
  auto committed = run(git_commit(git(), "third"));
  // The commit runs with hooks, fsmonitor and editor all set and must still succeed with nothing
  // marked.
  ASSERT_TRUE(committed.has_value()) << committed.error().text();
  EXPECT_TRUE(run(git_reset(git(), "a.txt")).has_value());
  EXPECT_TRUE(run(git_reset_all(git())).has_value());
  EXPECT_TRUE(run(git_create_branch(git(), "topic")).has_value());
  EXPECT_EQ(marks(), "");

  // The writes refuse the filter program and say which one.
  const std::string refusal = "the repository's own filter filter.mark.";
  // a.txt goes through filter "mark", whose clean is the script, so add is refused and names the
  // key.
  auto added = run(git_add(git(), "a.txt"));
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().text().starts_with("git add failed: git error: " + refusal))
      << added.error().text();
  auto all = run(git_add_all(git()));
  ASSERT_FALSE(all.has_value());
  EXPECT_NE(all.error().text().find(refusal), std::string::npos) << all.error().text();
  auto back = run(git_checkout(git(), "main"));
  ASSERT_FALSE(back.has_value());
  EXPECT_NE(back.error().text().find(refusal), std::string::npos) << back.error().text();
  // The refused checkout leaves HEAD on "topic", the branch git_create_branch made and switched to
  // above.
  EXPECT_EQ(capture("git rev-parse --abbrev-ref HEAD"), "topic\n");
  EXPECT_EQ(marks(), "");
}

// Adding and checking out write content through the filters, so those keep running there,
// once the user's own configuration holds the same filter: turned off, they would store or
// check out unfiltered bytes.
TEST_F(GitOwnPrograms, AddAndCheckoutRunTheFiltersTheUserSetToo) {
  set("filter.mark.clean", "tr a-z A-Z");
  set("filter.mark.smudge", "tr A-Z a-z");
  // The repository's clean filter is now a real command, but no global setting matches it, so
  // git_add refuses to run it.
  put("a.txt", "hello again\n");
  auto refused = run(git_add(git(), "a.txt"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "git add failed: git error: the repository's own filter filter.mark.clean would run "
            "'tr a-z A-Z'; set the same filter in your global git configuration to allow it");
  // The index still holds "hello\n" from setup, so the refused add stored nothing.
  EXPECT_EQ(capture("git cat-file blob :a.txt"), "hello\n");

  // Once the global configuration holds the same clean and smudge commands, git_add runs the clean
  // filter and stores upper case.
  ASSERT_TRUE(
      sh("git config --global filter.mark.clean 'tr a-z A-Z' && "
         "git config --global filter.mark.smudge 'tr A-Z a-z'"));
  ASSERT_TRUE(run(git_add(git(), "a.txt")).has_value());
  EXPECT_EQ(capture("git cat-file blob :a.txt"), "HELLO AGAIN\n");
  // Branch "other" removes a.txt, so checking out main writes it again through the smudge filter,
  // which lower-cases it.
  ASSERT_TRUE(
      sh("git commit -qm upper && git checkout -q -b other && git rm -q a.txt && "
         "git commit -qm gone"));
  auto back = run(git_checkout(git(), "main"));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(read("a.txt"), "hello again\n");

  // The repository's value differs from the user's: the repository's would run.
  set("filter.mark.clean", "tr a-z B-Z");
  // A repository value that differs from the global one is refused again.
  put("a.txt", "hello thrice\n");
  EXPECT_FALSE(run(git_add(git(), "a.txt")).has_value());
}

}  // namespace
}  // namespace vv::ide
