// The offline Python repair against payloads written by the test (real ZIP files through
// libarchive, real folders and links), killed in the middle by SIGKILL, and the command
// around it with fake tools on PATH.
#include "desktop/offline_repair.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "config/app_config.hpp"
#include "desktop/desktop_fixture.hpp"
#include "desktop/runtime_diagnostics.hpp"
#include "platform/runtime_tools.hpp"
#include "support/kill_during.hpp"
#include "support/test_files.hpp"
#include "util/sha256.hpp"

namespace vv::desktop::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One archive entry. For a link, data is the link target; for a folder, data is unused. The
// defaults make a regular file with mode 0644.
struct ZipEntry {
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
};

// Writes the entries as they are named (nothing is cleaned up on the way in).
void write_zip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  // Creates the parent folders first, so a payload can be written into a freshly removed
  // installer-cache tree.
  fs::create_directories(file.parent_path());
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Entries are stored uncompressed.
  archive_write_set_options(a, "zip:compression=store");
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& z : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, z.name.c_str());
    archive_entry_set_filetype(e, z.type);
    archive_entry_set_perm(e, z.perm);
    // A link keeps its target in the header and has no body, so its size is zero.
    if (z.type == AE_IFLNK) {
      archive_entry_set_symlink(e, z.data.c_str());
      archive_entry_set_size(e, 0);
    } else {
      // Folders also get size zero; only regular files declare the length of their data.
      archive_entry_set_size(e, z.type == AE_IFREG ? la_int64_t(z.data.size()) : 0);
    }
    // A failed header ends the write through ASSERT_EQ and reports the entry's name.
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << z.name;
    // An empty regular file has a header and no data block.
    if (z.type == AE_IFREG && !z.data.empty()) archive_write_data(a, z.data.data(), z.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

using test_support::read_file;

// Every file and link under the folder with its content (a link as "-> target").
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Keys are paths relative to root, and folders get a trailing slash with an empty value. Two
  // maps are therefore equal only when layout, file contents and link targets all match.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root gives an empty map. The loop stops at the first iteration error instead of
  // throwing.
  if (!fs::exists(root, ec)) return out;
  // Directory links are not followed, so a linked folder shows up as a single "-> target" entry.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    } else {
      out[rel + "/"] = "";
    }
  }
  return out;
}

// The repair works on the managed runtime root. The payload sits at
// installer-cache/<kVersion>/payload beside that root, and python_ is the installed folder the
// repair rewrites.
class OfflineRepair : public FakeToolsFixture {
 protected:
  OfflineRepair() {
    only_fake_tools();
    root_ = platform::managed_runtime_root();
    payload_ = root_.parent_path() / "installer-cache" / std::string(config::kVersion) / "payload";
    python_ = root_ / "python";
  }

  // A payload whose manifest lists the archive with its own digest (or `sha` when given).
  void payload(const std::vector<ZipEntry>& entries, std::optional<std::string> sha = {},
               std::string version = std::string(config::kVersion)) {
    write_zip(payload_ / "runtime" / "python-runtime.zip", entries);
    // The digest comes from the archive just written unless sha overrides it. This lets a case
    // supply a wrong, padded or upper-case digest.
    const std::string digest = sha ? *sha : sha256_hex(read_file(zip()));
    manifest(json{
        {"version", version},
        {"files", json::array({json{{"path", "runtime/python-runtime.zip"}, {"sha256", digest}}})}}
                 .dump());
  }
  // Writes the text as given, so a case can produce malformed or oversized manifests.
  void manifest(const std::string& text) {
    fs::create_directories(payload_);
    std::ofstream(payload_ / "payload.manifest.json", std::ios::binary) << text;
  }
  fs::path zip() const { return payload_ / "runtime" / "python-runtime.zip"; }

  // A broken installed runtime: its interpreter fails, one library file is old.
  void broken_python() {
    // The interpreter exits 1. kept.txt has no archive entry, and bin/python is a relative link to
    // python3; both must survive a repair.
    script(python_ / "bin" / "python3", "exit 1");
    fs::create_directories(python_ / "Lib");
    std::ofstream(python_ / "Lib" / "os.py") << "old os";
    std::ofstream(python_ / "kept.txt") << "not in the archive";
    fs::create_symlink("python3", python_ / "bin" / "python");
  }
  std::expected<void, std::string> repair(std::function<void()> on_step = {}) {
    // Uses the fixture's clock, so an on_step callback can move time forward between the repair's
    // steps.
    OfflineRepairOptions options = default_offline_repair_options(*clock_);
    options.on_step = std::move(on_step);
    return run_offline_python_repair(options);
  }
  // Lists entries of the runtime root whose names begin with "python.repair-". An empty list means
  // no such folder is left after a repair.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().starts_with("python.repair-")) out.push_back(e.path());
    }
    return out;
  }

  fs::path root_, payload_, python_;
};

// A fake interpreter that passes the diagnostics: a version, and every package importable.
const std::string kGoodPython =
    "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Python 3.12.1'; exit 0; fi\n"
    "echo '[{\"name\":\"cv2\",\"ok\":true,\"version\":\"4.9.0\"},{\"name\":\"numpy\",\"ok\":true,"
    "\"version\":\"1.26.4\"},{\"name\":\"starlette\",\"ok\":true,\"version\":\"0.37.2\"},{\"name\":"
    "\"uvicorn\",\"ok\":true,\"version\":\"0.29.0\"},{\"name\":\"pydantic\",\"ok\":true,"
    "\"version\":"
    "\"2.7.1\"},{\"name\":\"imageio_ffmpeg\",\"ok\":true,\"version\":\"0.4.9\"}]'\n";

// Four entries: a folder, the interpreter with execute permission, a name written with a
// backslash, and a nested package file. The killed-repair test counts these four as its staging
// steps.
std::vector<ZipEntry> good_entries() {
  return {{"bin/", "", AE_IFDIR, 0755},
          {"bin/python3", kGoodPython, AE_IFREG, 0755},
          {"Lib\\os.py", "new os"},
          {"Lib/site-packages/numpy/__init__.py", "__version__ = '1.26.4'"}};
}

TEST_F(OfflineRepair, AGoodPayloadReplacesTheArchivesFilesAndKeepsTheRest) {
  broken_python();
  payload(good_entries());
  ASSERT_TRUE(repair()) << repair().error();
  auto tree = tree_of(python_);
  EXPECT_EQ(tree["bin/python3"], kGoodPython);
  EXPECT_EQ(tree["Lib/os.py"], "new os");  // a backslash name lands in its folder
  EXPECT_EQ(tree["Lib/site-packages/numpy/__init__.py"], "__version__ = '1.26.4'");
  EXPECT_EQ(tree["kept.txt"], "not in the archive");
  // The link is still a relative link to python3, because no archive entry has that name.
  EXPECT_EQ(tree["bin/python"], "-> python3");
  // The 0755 recorded in the archive becomes an owner execute bit on disk.
  EXPECT_NE(fs::status(python_ / "bin" / "python3").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // An archive without entries changes nothing.
  payload({});
  auto empty = repair();
  EXPECT_TRUE(empty) << empty.error();
  EXPECT_EQ(tree_of(python_), tree);
}

// Each case first removes the whole installer-cache tree, builds one bad payload, and must get its
// own error with the python folder unchanged.
TEST_F(OfflineRepair, ABadManifestOrArchiveIsRefusedAndChangesNothing) {
  const std::string hint = kOfflineRepairHint;
  // With no payload at all, the error is the missing-payload text followed by the hint.
  EXPECT_EQ(repair().error(), "没有本版本完整离线载荷。" + hint);  // a light installation
  broken_python();
  const auto before = tree_of(python_);
  const auto good = good_entries();
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"manifest is a folder", [&] { fs::create_directories(payload_ / "payload.manifest.json"); },
       "离线载荷清单大小超限或不是普通文件"},
      {"manifest is a link",
       [&] {
         fs::create_directories(payload_);
         std::ofstream(root_ / "elsewhere.json") << "{}";
         // The link points at a valid file, yet it is refused with the same text as a folder, so
         // the manifest must itself be a regular file.
         fs::create_symlink(root_ / "elsewhere.json", payload_ / "payload.manifest.json");
       },
       "离线载荷清单大小超限或不是普通文件"},
      {"manifest too large", [&] { manifest(std::string(1048577, ' ')); },
       "离线载荷清单大小超限或不是普通文件"},
      {"manifest not JSON", [&] { manifest("{"); }, "离线载荷清单无效"},
      {"no version", [&] { manifest(R"({"files":[]})"); }, "离线载荷版本缺失"},
      {"version not text", [&] { manifest(R"({"version":114})"); }, "离线载荷版本缺失"},
      {"other release", [&] { payload(good, {}, "1.1.3"); }, "离线载荷版本不匹配，拒绝修复"},
      {"no files", [&] { manifest(R"({"version":")" + std::string(config::kVersion) + R"("})"); },
       "离线载荷缺少 Python 记录"},
      {"no checksum",
       [&] {
         // The record's path uses a backslash and has no sha256. The error is about the checksum
         // rather than a missing record, so this path still counts as the Python record.
         manifest(json{{"version", config::kVersion},
                       {"files", json::array({json{{"path", "runtime\\python-runtime.zip"}}})}}
                      .dump());
       },
       "Python 载荷缺少校验和"},
      {"no archive",
       [&] {
         payload(good);
         // The manifest is valid, but the archive it names is gone.
         fs::remove(zip());
       },
       "Python 离线载荷不存在"},
      {"wrong digest", [&] { payload(good, std::string(64, '0')); },
       "Python 载荷 SHA-256 校验失败，未修改运行环境"},
      {"digest with a trailing space",
       [&] {
         // This first payload only produces an archive whose digest can be read. The second writes
         // the same archive with that digest plus a space, which must not match.
         payload(good);
         payload(good, sha256_hex(read_file(zip())) + " ");
       },
       "Python 载荷 SHA-256 校验失败，未修改运行环境"},
      {"not a ZIP",
       [&] {
         fs::create_directories(zip().parent_path());
         std::ofstream(zip()) << "not a zip at all";
         // The digest matches these bytes, so the failure comes from reading the ZIP, not from the
         // checksum.
         manifest(json{{"version", config::kVersion},
                       {"files", json::array({json{{"path", "runtime/python-runtime.zip"},
                                                   {"sha256", sha256_hex("not a zip at all")}}})}}
                      .dump());
       },
       "Python 载荷不是有效 ZIP"},
      {"a link entry",
       [&] {
         auto entries = good;
         // A link entry is refused whatever its target, even when every other entry is good.
         entries.push_back({"bin/evil", "/etc/passwd", AE_IFLNK, 0777});
         payload(entries);
       },
       "ZIP 含非法路径或符号链接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes installer-cache and everything under it, so no earlier case's payload is left
    // behind.
    fs::remove_all(payload_.parent_path().parent_path());
    c.make();
    auto r = repair();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(tree_of(python_), before);
  }
  // The digest is compared without regard to case.
  fs::remove_all(payload_);
  // After one good payload, its digest is rewritten in upper case; the repair must still succeed.
  payload(good);
  std::string upper = sha256_hex(read_file(zip()));
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  payload(good, upper);
  EXPECT_TRUE(repair());
}

// Each bad name is appended to the good entries. "a/../b" resolves to "b", which stays inside, yet
// is refused with the irregular-name text. "a/../../x" ends one level above the folder and gets
// the out-of-bounds text. Drive-letter names such as "c:evil" also count as out of bounds.
TEST_F(OfflineRepair, EntryNamesThatLeaveTheFolderOrAreNotPlainAreRefused) {
  broken_python();
  const auto before = tree_of(python_);
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"a/../b", "ZIP 含越界或非法路径"}, {"./x", "ZIP 含越界或非法路径"},
      {"dir//f", "ZIP 含越界或非法路径"}, {"dir/a:b", "ZIP 含越界或非法路径"},
      {"name.", "ZIP 含越界或非法路径"},  {"name ", "ZIP 含越界或非法路径"},
      {"../x", "ZIP 含越界路径"},         {"/x", "ZIP 含越界路径"},
      {"C:\\x", "ZIP 含越界路径"},        {"c:evil", "ZIP 含越界路径"},
      {"a/../../x", "ZIP 含越界路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = good_entries();
    entries.push_back({c.name, "payload"});
    payload(entries);
    auto r = repair();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(tree_of(python_), before);
  }
  // Backslashes become separators, and a folder's trailing slash is dropped.
  EXPECT_EQ(zip_entry_relative_path("Lib\\os.py").value(), fs::path("Lib/os.py"));
  EXPECT_EQ(zip_entry_relative_path("Lib/").value(), fs::path("Lib"));
}

TEST_F(OfflineRepair, APythonFolderReachedThroughALinkIsRefusedBeforeAnythingIsWritten) {
  // python_ itself is a directory link to real, and real holds a failing interpreter.
  const fs::path real = profile_.root / "real-python";
  script(real / "bin" / "python3", "exit 1");
  fs::create_directories(root_);
  fs::create_directory_symlink(real, python_);
  payload(good_entries());
  EXPECT_EQ(repair().error(), "修复目标含符号链接或目录联接");
  // The expected text shows that script puts "#!/bin/sh\n" before the body and a newline after it;
  // the file is unchanged.
  EXPECT_EQ(read_file(real / "bin" / "python3"), "#!/bin/sh\nexit 1\n");
  // A link inside the folder on an entry's way is refused the same.
  fs::remove(python_);
  broken_python();
  fs::remove_all(python_ / "Lib");
  // Lib becomes a link to real, so the os.py entry would be written through it.
  fs::create_directory_symlink(real, python_ / "Lib");
  EXPECT_EQ(repair().error(), "修复目标含符号链接或目录联接");
  EXPECT_FALSE(fs::exists(real / "os.py"));
}

TEST_F(OfflineRepair, EntryCountLimit) {
  broken_python();
  // 30000 entries that all name the same folder pass. A 30001st is refused, so duplicates count
  // toward the limit one by one.
  std::vector<ZipEntry> entries(30000, ZipEntry{"d/", "", AE_IFDIR, 0755});
  payload(entries);
  EXPECT_TRUE(repair());
  entries.push_back({"d/", "", AE_IFDIR, 0755});
  payload(entries);
  EXPECT_EQ(repair().error(), "离线包文件数超限");
}

TEST_F(OfflineRepair, TheBudgetEndsTheRepairAndLeavesTheOldFolder) {
  broken_python();
  const auto before = tree_of(python_);
  payload(good_entries());
  // Every step moves the fake clock 61 seconds, enough to end the repair by timeout.
  auto r = repair([&] { clock_->advance(std::chrono::seconds(61)); });
  EXPECT_EQ(r.error(), "离线修复超时，请使用完整安装包");
  EXPECT_EQ(tree_of(python_), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(OfflineRepair, AKilledRepairLeavesTheOldFolderOrTheNewOneNeverAMix) {
  broken_python();
  const auto old_tree = tree_of(python_);
  payload(good_entries());
  std::map<std::string, std::string> new_tree;
  {
    // The same repair into a copy gives the expected new folder.
    ASSERT_TRUE(repair());
    new_tree = tree_of(python_);
    fs::remove_all(python_);
    broken_python();
  }
  const int entries = int(good_entries().size());
  // Killed after 1, 2 and all staged entries, and after the swap.
  for (int steps : {1, 2, entries, entries + 1}) {
    SCOPED_TRACE(steps);
    // Runs in the process that kill_during_step kills. Each step writes one byte to step_fd, and
    // the steps-th step pauses the repair mid-way. It uses the system clock instead of the
    // fixture's.
    auto work = [&](int step_fd) {
      auto clock = platform::system_clock();
      OfflineRepairOptions options = default_offline_repair_options(*clock);
      int done = 0;
      options.on_step = [&] {
        (void)::write(step_fd, "s", 1);
        if (++done == steps) ::pause();  // killed here, in the middle
      };
      (void)run_offline_python_repair(options);
      // Never returns, even if the repair finishes without reaching the pause.
      for (;;) ::pause();
    };
    ASSERT_TRUE(test_support::kill_during_step(work, steps));
    const auto now = tree_of(python_);
    EXPECT_TRUE(now == old_tree || now == new_tree);
    // After steps 1, 2 and 4 the folder still equals old_tree; after step 5 it equals new_tree.
    EXPECT_EQ(now == new_tree, steps > entries);
    // The next repair clears what the killed one left and completes.
    ASSERT_TRUE(repair());
    EXPECT_EQ(tree_of(python_), new_tree);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    fs::remove_all(python_);
    broken_python();
  }
}

TEST_F(OfflineRepair, TheCommandRepairsThenChecksAgain) {
  broken_python();
  payload(good_entries());
  {
    auto settings = async::block_on(runtime_, state_->settings->lock());
    settings->workspace_root = "";
    // The other fields are cleared as well: the workspace root is emptied and the Python path is
    // blank.
    settings->runtime_paths = {{"python", "   "}};  // blank: does not block the repair
  }
  auto r = ok("run_environment_bootstrap", {{"offlineOnly", true}});
  // The only log line is the offline re-check's success text.
  EXPECT_EQ(r["logs"], (json{"严格离线复检通过；未联网、未删除用户数据。"}));
  EXPECT_EQ(r["workspace_root"], "");
  EXPECT_EQ(r["offline_dirs"], json::array());
  // Twelve items are reported, and item 1 is Python, checked through the fake interpreter's
  // answers.
  ASSERT_EQ(r["items"].size(), 12u);
  EXPECT_EQ(r["items"][1], (json{{"key", "python"},
                                 {"name", "Python"},
                                 {"available", true},
                                 {"version", "Python 3.12.1"},
                                 {"local_installer", nullptr},
                                 {"source", "local"},
                                 {"status", "ready"},
                                 {"details", "进程检查通过"}}));
  // Node.js and the browser are missing here: reported, but they do not fail the repair.
  EXPECT_EQ(r["items"][0]["available"], false);
  // The repair replaced os.py as well.
  EXPECT_EQ(read_file(python_ / "Lib" / "os.py"), "new os");

  // Python works: nothing is repaired, the check runs again.
  fs::remove_all(payload_);
  EXPECT_EQ(ok("run_environment_bootstrap", {{"offlineOnly", true}})["logs"][0],
            "严格离线复检通过；未联网、未删除用户数据。");

  // Broken again, with a payload that does not help and then with a custom Python.
  script(python_ / "bin" / "python3", "exit 1");
  // This archive holds no interpreter, so the re-check still fails. The error lists Python and
  // each package, then appends the hint.
  payload({{"README.txt", "nothing useful"}});
  EXPECT_EQ(err("run_environment_bootstrap", {{"offlineOnly", true}}),
            std::string("离线复检仍需处理：Python、Python / cv2、Python / numpy、Python / "
                        "starlette、Python / uvicorn、Python / pydantic、Python / "
                        "imageio_ffmpeg。") +
                kOfflineRepairHint);
  {
    auto settings = async::block_on(runtime_, state_->settings->lock());
    // Pointing the setting at the managed interpreter's own path still counts as a custom path,
    // and the repair is refused.
    settings->runtime_paths = {{"python", (python_ / "bin" / "python3").string()}};
  }
  EXPECT_EQ(err("run_environment_bootstrap", {{"offlineOnly", true}}),
            "Python 使用自定义路径，请先在原有运行环境设置中切回内置 Python，再运行离线修复。");
}

TEST_F(OfflineRepair, WithoutOfflineOnlyEveryTargetIsInstalled) {
  tool("git", "echo 'git version 2.39.2'");
  const fs::path ws = profile_.root / "ws";
  {
    auto settings = async::block_on(runtime_, state_->settings->lock());
    settings->workspace_root = ws.string();
  }
  // A missing, false or null offlineOnly all take the full install path, which reports four items.
  for (const json& args :
       {json::object(), json{{"offlineOnly", false}}, json{{"offlineOnly", nullptr}}}) {
    auto r = ok("run_environment_bootstrap", args);
    EXPECT_EQ(r["logs"], (json{"Workspace ready: " + ws.string(), "Git already available.",
                               "No local installer and no assisted online installer for Node.js "
                               "LTS.",
                               "No local installer and no assisted online installer for Python.",
                               "No local installer and no assisted online installer for WeCom "
                               "CLI."}));
    EXPECT_EQ(r["items"].size(), 4u);
  }
}

TEST_F(OfflineRepair, PythonDependencyCheck) {
  // The error is the interpreter's standard error text, without its trailing newline.
  tool("python3", "echo \"ModuleNotFoundError: No module named 'cv2'\" >&2; exit 1");
  auto r = async::block_on(runtime_, check_python_dependencies(*shell_));
  EXPECT_EQ(r.error(), "ModuleNotFoundError: No module named 'cv2'");
  // This fake succeeds only for `-c` followed by exactly this import line, so passing shows the
  // check runs that command.
  tool("python3",
       "[ \"$1\" = -c ] && [ \"$2\" = 'import starlette, uvicorn, pydantic, cv2, "
       "numpy, imageio_ffmpeg' ]");
  EXPECT_TRUE(async::block_on(runtime_, check_python_dependencies(*shell_)));
  // Each stream is trimmed and the two are joined by a newline; an empty stream adds nothing.
  EXPECT_EQ(process_output_text(" out \n", "\n err "), "out\nerr");
  EXPECT_EQ(process_output_text("", "err"), "err");
  EXPECT_EQ(process_output_text("", ""), "");
}

}  // namespace
}  // namespace vv::desktop::testing
