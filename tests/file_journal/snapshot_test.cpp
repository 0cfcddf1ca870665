/*
 * Exercises snapshot_workspace, which walks a workspace root and returns a map from relative path
 * to a per-entry state holding hash, size, content, a binary flag and an optional skip reason. The
 * tests build trees in the fixture's ws_ and compare each state with sha256sum_of,
 * capture_file_state and the sizes on disk. They pin the skip reasons for links and special files,
 * the folders the walk leaves out, and the limits on entries, files, depth and total bytes. Each
 * limit fails the whole call with a coded JournalError. The last tests cover a file that changes
 * while it is read and a file the process cannot open.
 */
#include "file_journal/snapshot.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "file_journal/journal_test_support.hpp"
#include "platform/unique_fd.hpp"
#include "support/wait.hpp"

namespace vv::file_journal::testing {
namespace {

using SnapshotTest = JournalTest;

// Default-constructed SnapshotLimits gives the limits the later tests run into: 2000 files, 64
// levels and 16 MiB in total.
JournalResult<WorkspaceSnapshot> snap(const fs::path& root, SnapshotLimits limits = {}) {
  return snapshot_workspace(root, limits);
}

TEST_F(SnapshotTest, EmptyWorkspaceGivesEmptySnapshot) {
  auto s = snap(ws_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->empty());
}

TEST_F(SnapshotTest, StatesOfPlainFilesMatchSha256sum) {
  write_file(at("empty.txt"), "");
  write_file(at("text.md"), "héllo\n");
  // The set covers an empty file, UTF-8 text, an embedded NUL, a lone high byte, a file exactly at
  // kMaxFileContent and a file one byte over it.
  write_file(at("nul.txt"), std::string("a\0b", 3));
  write_file(at("latin1.txt"), "caf\xe9");
  write_file(at("exact.bin"), std::string(kMaxFileContent, 'x'));
  // exact.bin is read in full while big.bin, one byte larger, is skipped, so the per-file cap is
  // inclusive.
  write_file(at("big.bin"), std::string(kMaxFileContent + 1, 'x'));
  auto s = snap(ws_);
  ASSERT_TRUE(s) << s.error().text();
  // All six files are listed, the skipped one included.
  ASSERT_EQ(s->size(), 6u);
  for (auto name : {"empty.txt", "text.md", "nul.txt", "latin1.txt", "exact.bin"}) {
    const auto& st = s->at(name);
    EXPECT_EQ(st.hash, sha256sum_of(at(name))) << name;
    EXPECT_EQ(st.size, fs::file_size(at(name))) << name;
    // The stored content is the exact byte string on disk, embedded NULs included.
    EXPECT_EQ(std::string(st.content->begin(), st.content->end()), read_file(at(name)));
    EXPECT_FALSE(st.skipped);
  }
  EXPECT_TRUE(s->at("empty.txt").hash->starts_with("e3b0c442"));
  EXPECT_FALSE(s->at("empty.txt").binary);
  EXPECT_FALSE(s->at("text.md").binary);
  // A NUL byte or bytes that do not form UTF-8 mark a file binary, but the non-ASCII UTF-8 in
  // text.md does not.
  EXPECT_TRUE(s->at("nul.txt").binary);
  EXPECT_TRUE(s->at("latin1.txt").binary);
  const auto& big = s->at("big.bin");
  // An oversized file keeps its real size but gets no hash and no content, and its reason text
  // names the 1 MiB cap.
  EXPECT_EQ(big.skipped, "file exceeds 1 MiB");
  EXPECT_EQ(big.size, kMaxFileContent + 1);
  EXPECT_FALSE(big.hash);
  EXPECT_FALSE(big.content);
}

// Links, hard links to outside files, FIFOs, sockets and devices are recorded as skipped
// without being opened; nothing behind a link is walked or read.
TEST_F(SnapshotTest, LinksAndSpecialFilesAreSkippedNeverFollowed) {
  // The targets lie outside the workspace, so any read through a link would show up as their
  // content in the snapshot.
  write_file(outside_ / "secret.txt", "outside secret");
  write_file(outside_ / "dir/inner.txt", "inner");
  fs::create_symlink(outside_ / "secret.txt", at("sym.txt"));
  fs::create_directory_symlink(outside_ / "dir", at("symdir"));
  // A hard link to an outside file gets the same reason text as a symbolic link.
  fs::create_hard_link(outside_ / "secret.txt", at("hard.txt"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  platform::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = at("sock").string();
  // sun_path must hold the path plus the terminating NUL that memcpy copies.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Creating a character device usually needs privileges, so its check runs only when mknod
  // succeeded.
  bool have_device = ::mknod(at("null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  write_file(at("plain.txt"), "ok");

  auto s = snap(ws_);
  sock.reset();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->at("sym.txt").skipped, "symbolic link/reparse point");
  EXPECT_EQ(s->at("symdir").skipped, "symbolic link/reparse point");
  EXPECT_EQ(s->at("hard.txt").skipped, "symbolic link/reparse point");
  EXPECT_EQ(s->at("fifo").skipped, "special file");
  EXPECT_EQ(s->at("sock").skipped, "special file");
  if (have_device) {
    EXPECT_EQ(s->at("null").skipped, "special file");
  }
  // The directory symlink is not descended, so its target's files never appear under it.
  EXPECT_FALSE(s->contains("symdir/inner.txt"));
  // Only plain.txt carries content, which is how the test sees that no skipped entry's data was
  // taken.
  for (const auto& [path, st] : *s) {
    if (path != "plain.txt") {
      EXPECT_FALSE(st.content) << path;
    }
  }
  EXPECT_EQ(s->at("plain.txt").hash, sha256sum_of(at("plain.txt")));
}

// Twenty files in each ignored folder would blow max_entries of 3 if any were walked, so success
// alone shows they were never counted.
TEST_F(SnapshotTest, IgnoredFoldersAndRestoreTemporariesAreNotWalkedNorCounted) {
  // Ignored names are matched below the root as well as at it.
  for (auto dir : {"node_modules", ".git", "Build", "src/.ondrelle", "src/deep/TARGET"}) {
    for (int i = 0; i < 20; ++i)
      write_file(at(dir) / std::string("f").append(std::to_string(i)), "x");
  }
  // A file with the restore-temporary prefix is left out of the result too.
  write_file(at(".velmora-restore-0000"), "temp");
  write_file(at("src/keep.txt"), "keep");
  SnapshotLimits tight;
  tight.max_entries = 3;  // src, src/keep.txt, src/deep
  auto s = snap(ws_, tight);
  ASSERT_TRUE(s) << s.error().text();
  // Directories count as entries during the walk but are not states, so only src/keep.txt is
  // listed.
  ASSERT_EQ(s->size(), 1u);
  EXPECT_TRUE(s->contains("src/keep.txt"));
}

// Trailing dots, trailing spaces, backslashes and colons are ordinary characters in names on this
// platform.
TEST_F(SnapshotTest, NamesEndingInDotOrSpaceAreLegalHere) {
  write_file(at("notes."), "a");
  write_file(at("dir /draft "), "b");
  write_file(at("a\\b:c"), "c");
  auto s = snap(ws_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->contains("notes."));
  EXPECT_TRUE(s->contains("dir /draft "));
  EXPECT_TRUE(s->contains("a\\b:c"));
}

TEST_F(SnapshotTest, LimitsFailTheWholeSnapshot) {
  // Exactly 2000 files pass; adding a 2001st fails, so the file limit is inclusive.
  for (int i = 0; i < 2000; ++i) write_file(at("many") / std::to_string(i), "x");
  auto ok = snap(ws_);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), 2000u);
  write_file(at("many/2000"), "x");
  auto over = snap(ws_);
  ASSERT_FALSE(over);
  // Going over fails the whole call rather than returning a partial snapshot.
  EXPECT_EQ(over.error().text(), "FILE_LIMIT: more than 2000 files; narrow the workspace");
  EXPECT_EQ(over.error().code(), JournalErrorCode::kFileLimit);

  SnapshotLimits entries;
  // With 2001 files on disk the entry cap of 100 is hit first, so the error is SCAN_LIMIT with its
  // own code rather than FILE_LIMIT.
  entries.max_entries = 100;
  auto scan = snap(ws_, entries);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().text(), "SCAN_LIMIT: more than 100 entries");
  EXPECT_EQ(scan.error().code(), JournalErrorCode::kScanLimit);
}

TEST_F(SnapshotTest, DepthLimitIs64Levels) {
  fs::path deep = ws_;
  // f.txt sits inside 64 nested folders and passes; g.txt needs one more level and fails the call.
  for (int i = 0; i < 64; ++i) deep /= "d";
  write_file(deep / "f.txt", "deep");
  auto ok = snap(ws_);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), 1u);
  write_file(deep / "d" / "g.txt", "deeper");
  auto over = snap(ws_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "SCAN_LIMIT: directory depth exceeds 64");
  EXPECT_EQ(over.error().code(), JournalErrorCode::kScanLimit);
}

TEST_F(SnapshotTest, TotalContentAbove16MiBFails) {
  // Seventeen files of 1 MiB each make 17 MiB: each is within the per-file cap, but together they
  // pass the 16 MiB total.
  for (int i = 0; i < 17; ++i)
    write_file(at(std::string("f").append(std::to_string(i))), std::string(1 << 20, 'x'));
  auto over = snap(ws_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "TOTAL_LIMIT: snapshot exceeds 16 MiB; narrow the workspace");
  EXPECT_EQ(over.error().code(), JournalErrorCode::kTotalLimit);
}

// Files are read on several threads in batches: every state is the one read file by file.
TEST_F(SnapshotTest, ManyFilesOverSeveralFoldersGiveTheirOwnStates) {
  // 1500 stays under the 2000-file limit.
  constexpr int kFiles = 1500;
  auto name = [](int i) {
    // i % 7 and i % 3 spread the files over 21 folder pairs; for example i = 10 goes to d3/e1/f10.
    return "d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i);
  };
  for (int i = 0; i < kFiles; ++i) {
    std::string body(static_cast<std::size_t>(i % 700), static_cast<char>('a' + i % 26));
    // Every 97th file, file 0 included, gets a trailing NUL, so both binary and text states are
    // compared.
    if (i % 97 == 0) body += '\0';
    write_file(at(name(i)), body);
  }
  auto s = snap(ws_);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->size(), static_cast<std::size_t>(kFiles));
  for (const auto& [path, state] : *s) {
    // capture_file_state reads one file on its own, giving the reference each batched state must
    // equal.
    auto alone = capture_file_state(at(path));
    ASSERT_TRUE(alone) << path;
    EXPECT_EQ(state.hash, alone->hash) << path;
    EXPECT_EQ(state.size, alone->size) << path;
    EXPECT_EQ(state.binary, alone->binary) << path;
    EXPECT_EQ(state.content, alone->content) << path;
  }
  for (int i : {0, 97, 1000, 1499}) EXPECT_EQ(s->at(name(i)).hash, sha256sum_of(at(name(i))));
}

// The files of a folder are taken before the walk goes on: a limit they pass wins over a
// failure further on.
TEST_F(SnapshotTest, TotalLimitOfEarlierFilesComesBeforeALaterFailure) {
  // The 17 root files reach 17 MiB, so the total limit fires even though the bad name in sub would
  // otherwise give UNSUPPORTED_PATH.
  for (int i = 0; i < 17; ++i)
    write_file(at(std::string("f").append(std::to_string(i))), std::string(1 << 20, 'x'));
  write_file(at("sub/bad\xff.txt"), "x");
  auto over = snap(ws_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "TOTAL_LIMIT: snapshot exceeds 16 MiB; narrow the workspace");
}

TEST_F(SnapshotTest, NonUtf8NameFails) {
  // The bad name sits in a subfolder, so the name check runs during the walk and not only at the
  // root.
  write_file(at("sub/bad\xff.txt"), "x");
  auto s = snap(ws_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "UNSUPPORTED_PATH: workspace contains a non-UTF8 file name");
  EXPECT_EQ(s.error().code(), JournalErrorCode::kUnsupportedPath);
}

TEST_F(SnapshotTest, FileWrittenWhileReadFailsInsteadOfStoringATornState) {
  // The writer appends one byte at a time and empties the file every 4096 writes, so its size and
  // content keep changing under the reader.
  write_file(at("grow.txt"), "");
  std::atomic<bool> stop{false};
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    platform::UniqueFd fd(::open(at("grow.txt").c_str(), O_WRONLY | O_APPEND));
    for (int n = 0; !stop.load(); ++n) {
      (void)!::write(fd.get(), "x", 1);
      writing = true;
      if (n % 4096 == 0) (void)!::ftruncate(fd.get(), 0);
    }
  });
  // Snapshots start only after the writer has written at least once.
  EXPECT_TRUE(test_support::wait_until([&] { return writing.load(); }));
  int failures = 0;
  // Successful snapshots are allowed; the loop stops at the first failure, which must be the
  // change-detection error rather than a torn state.
  for (int i = 0; i < 100000 && failures == 0; ++i) {
    auto s = snap(ws_);
    if (s) continue;
    ++failures;
    EXPECT_TRUE(s.error().text().starts_with("FILE_CHANGED_DURING_CAPTURE: ")) << s.error().text();
    EXPECT_EQ(s.error().code(), JournalErrorCode::kFileChangedDuringCapture);
  }
  stop = true;
  writer.join();
  // The race must be caught within 100000 tries.
  EXPECT_EQ(failures, 1);
}

// As root nothing is unreadable, so the snapshot runs in a child that gave up its rights.
TEST_F(SnapshotTest, UnreadableFileFailsWithTheSystemText) {
  write_file(at("open.txt"), "x");
  write_file(at("closed.txt"), "y");
  // closed.txt gets no permissions while its folders get all of them, so only the file itself is
  // unreadable.
  fs::permissions(at("closed.txt"), fs::perms::none);
  fs::permissions(root_, fs::perms::all);
  fs::permissions(ws_, fs::perms::all);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::UniqueFd from_child(fds[0]);
  platform::UniqueFd to_parent(fds[1]);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    from_child.reset();
    // setgid comes before setuid because after setuid the process may no longer change its group;
    // exit code 2 reports a failed switch.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto s = snapshot_workspace(ws_);
    // The child sends back only the error text, or ok on success.
    std::string text = s ? "ok" : s.error().text();
    (void)!::write(to_parent.get(), text.data(), text.size());
    ::_exit(0);
  }
  // Closing the parent's copy of the write end lets read see end-of-file once the child exits.
  to_parent.reset();
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(from_child.get(), buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  from_child.reset();
  int status = 0;
  ::waitpid(child, &status, 0);
  // A nonzero exit means the child could not drop its rights.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The expected text is the system's error message followed by its errno number.
  EXPECT_EQ(text, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace vv::file_journal::testing
