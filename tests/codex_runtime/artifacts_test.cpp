// Artifact candidates from tool results and from what changed in a real temporary workspace.
#include "codex_runtime/artifacts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_profile.hpp"

namespace vv::codex_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The standard MIME type of a .docx file; a mimeType with this value turns a candidate's type into
// "document".
constexpr const char* kWordType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// Collects the candidates that one tool-result value yields; the function appends them to the
// vector it is given.
std::vector<ArtifactCandidate> found(const json& value) {
  std::vector<ArtifactCandidate> out;
  artifact_from_tool_result(value, out);
  return out;
}

TEST(Artifacts, KindByExtension) {
  // Extensions match without regard to case ("MD", "HTM"). Only the last dot of the file name
  // counts, so "a.tar.gz" is "file" and a dot in a folder name ("a.d/readme") is ignored. No
  // extension, a bare ".json", a trailing dot or a non-UTF-8 name all give "file".
  const std::pair<std::string, std::string> cases[] = {
      {"/w/a.MD", "text"},         {"/w/a.json", "text"},     {"/w/x.HTM", "html"},
      {"/w/r.pdf", "pdf"},         {"/w/r.docx", "document"}, {"/w/s.pptx", "presentation"},
      {"/w/t.csv", "spreadsheet"}, {"/w/p.webp", "image"},    {"/w/m.m4a", "audio"},
      {"/w/v.webm", "video"},      {"/w/a.tar.gz", "file"},   {"/w/Makefile", "file"},
      {"/w/.json", "file"},        {"/w/a.", "file"},         {"/w/b\xff.png", "file"},
      {"a.d/readme", "file"},      {"plain.txt", "text"},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(artifact_kind_for_path(path), kind) << path;
}

TEST(Artifacts, ToolResultCandidates) {
  // A text member holding an object with a localPath: named after the file.
  const json inner = {{"localPath", " /w/out/report.docx "}, {"size", 3}};
  // The text member holds serialized JSON. The path inside it is trimmed and the name is taken
  // from its last component. Without a MIME type the kind is "file" whatever the extension, and
  // the metadata keeps the inner object's text.
  auto plain = found({{"content", json::array({{{"type", "text"}, {"text", inner.dump()}}})}});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], (ArtifactCandidate{"report.docx", "file", "/w/out/report.docx",
                                         "由 Tormalind MCP Host 生成并验证", inner.dump()}));
  json typed = inner;
  typed["mimeType"] = kWordType;
  // A top-level JSON string is parsed as well.
  EXPECT_EQ(found(typed.dump()).at(0).artifact_type, "document");

  struct Case {
    json value;
    std::vector<std::pair<std::string, std::string>> name_and_type;
  };
  // An empty artifactType is kept as empty. A non-string localPath rejects its object even when a
  // path is present. A path with no type marker adds nothing, while the nested one with
  // artifact_type does. Resource links take a trimmed name or fall back to the URI's last part;
  // "image/" maps to image but "text/" to file. mediaType wins over mimeType. A blank localPath
  // adds nothing, and an undecodable file name gets a fixed default name. Array members that are
  // not objects are skipped.
  const Case cases[] = {
      {{{"uri", "/w/a.bin"}, {"artifactType", ""}}, {{"a.bin", ""}}},
      {{{"localPath", 5}, {"path", "/w/a.png"}, {"artifactType", "image"}}, {}},
      {{{"path", "/w/a.png"}, {"nested", {{"path", "/w/b.png"}, {"artifact_type", "image"}}}},
       {{"b.png", "image"}}},
      {{{"type", "resource_link"},
        {"uri", "/w/c.mp4"},
        {"name", "  Clip "},
        {"mediaType", "video/mp4"}},
       {{"Clip", "video"}}},
      {{{"type", "resource_link"}, {"uri", "/w/d"}, {"fileName", " "}, {"mimeType", "image/"}},
       {{"d", "image"}}},
      {{{"type", "resource_link"}, {"uri", "/w/d"}, {"mimeType", "text/"}}, {{"d", "file"}}},
      {{{"localPath", "/w/e.pdf"}, {"mediaType", "application/pdf"}, {"mimeType", "image/png"}},
       {{"e.pdf", "pdf"}}},
      {{{"localPath", "   "}, {"artifactType", "file"}}, {}},
      {{{"localPath", "/w/\xff"}}, {{"Tormalind 产物", "file"}}},
      {json::array({{{"localPath", "/w/1.txt"}}, "not json", 5, {{"localPath", "/w/2.txt"}}}),
       {{"1.txt", "file"}, {"2.txt", "file"}}},
  };
  for (const auto& c : cases) {
    auto got = found(c.value);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& a : got) pairs.emplace_back(a.name, a.artifact_type);
    // The replace handler lets rows holding invalid UTF-8 be printed instead of throwing.
    EXPECT_EQ(pairs, c.name_and_type)
        << c.value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Builds an object with the four fields the lookup treats as a task item.
json task(const std::string& id) {
  return {{"ownerId", 1}, {"title", "t"}, {"status", "s"}, {"id", id}};
}

TEST(Artifacts, TaskItemIds) {
  struct Case {
    json value;
    std::optional<std::string> id;
  };
  // A string id is returned. A numeric id gives nothing even though a nested task holds a string
  // id, so the first matching object decides. Arrays are searched in order and depth first, giving
  // "b" before "c". A string holding JSON is parsed, and an object without ownerId is not a task.
  const Case cases[] = {
      {{{"ownerId", 1}, {"title", "t"}, {"status", "s"}, {"id", "task-1"}}, "task-1"},
      {{{"ownerId", 1},
        {"title", "t"},
        {"status", "s"},
        {"id", 7},
        {"inner", {{"ownerId", 1}, {"title", "t"}, {"status", "s"}, {"id", "no"}}}},
       std::nullopt},
      {json::array({json("x"), json{{"a", task("b")}}, task("c")}), "b"},
      {json(json{{"ownerId", 1}, {"title", "t"}, {"status", "s"}, {"id", "d"}}.dump()), "d"},
      {{{"title", "t"}, {"status", "s"}, {"id", "e"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_task_item_id(c.value), c.id) << c.value.dump();
}

struct WorkspaceArtifactsTest : ::testing::Test {
  test_support::TempProfile profile;
  // The workspace lives inside the temporary profile.
  fs::path ws = profile.root / "ws";
  WorkspaceArtifactsTest() { fs::create_directories(ws); }
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((ws / rel).parent_path());
    std::ofstream(ws / rel) << text;
  }
  // The names are sorted, so the checks do not depend on discovery order.
  std::vector<std::string> names(std::vector<ArtifactCandidate> c) {
    std::vector<std::string> out;
    for (const auto& a : c) out.push_back(a.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(WorkspaceArtifactsTest, NewAndChangedFilesAreDiscovered) {
  write("keep.md", "same");
  write("grow.txt", "a");
  write("touch.csv", "1,2");
  write("moved.png", "img");
  write("gone.pdf", "pdf");
  write("no_extension", "x");
  write("node_modules/pkg/logo.png", "img");
  write(".git/x.json", "{}");
  // The workspace is level 0: the folder "7" is the last one listed.
  write("deep/1/2/3/4/5/6/7/level8.txt", "deep");
  write("deep/1/2/3/4/5/6/7/8/level9.txt", "deeper");
  fs::create_symlink(ws / "keep.md", ws / "link.md");
  fs::create_directory_symlink(ws / "deep", ws / "deep-link");
  // Six entries are recorded: the five top-level files with an extension and level8.txt. Files
  // without an extension, anything under node_modules or .git, the file one level too deep and
  // both symlinks are left out.
  const auto start = snapshot_workspace_files(ws);
  EXPECT_EQ(start.size(), 6u);
  EXPECT_TRUE(start.contains((fs::canonical(ws) / "deep/1/2/3/4/5/6/7/level8.txt").string()));

  write("grow.txt", "ab");
  // Same size, a last-write time far in the future (beyond what nanoseconds in 64 bits hold).
  const struct timespec times[2] = {{0, UTIME_OMIT}, {40'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (ws / "touch.csv").c_str(), times, 0), 0);
  // A rename shows up as a new file under the new name; the removed file is not reported.
  fs::rename(ws / "moved.png", ws / "renamed.png");
  fs::remove(ws / "gone.pdf");
  write("new.html", "<p>");
  write("also_no_extension", "x");
  for (int i = 0; i < 3; ++i) write("node_modules/m" + std::to_string(i) + ".png", "x");
  auto found = discovered_file_artifacts(snapshot_workspace_files(ws), start);
  // keep.md is unchanged and left out. grow.txt changed size, while touch.csv changed only its
  // time. The new extensionless and node_modules files are ignored.
  EXPECT_EQ(names(found),
            (std::vector<std::string>{"grow.txt", "new.html", "renamed.png", "touch.csv"}));
  for (const auto& a : found) {
    EXPECT_EQ(a.content_summary, "本轮任务在工作区中生成或更新");
    EXPECT_TRUE(a.uri.starts_with(fs::canonical(ws).string())) << a.uri;
    if (a.name == "grow.txt") {
      EXPECT_EQ(a.artifact_type, "text");
      // sizeBytes is the new size, 2 bytes after "ab".
      EXPECT_EQ(a.metadata_json, R"({"discovered":true,"sizeBytes":2})");
    }
  }
  // Against an empty start every recorded file is new.
  EXPECT_EQ(discovered_file_artifacts(snapshot_workspace_files(ws), {}).size(), 6u);
  // A missing folder yields an empty snapshot rather than an error.
  EXPECT_TRUE(snapshot_workspace_files(profile.root / "missing").empty());
}

TEST_F(WorkspaceArtifactsTest, TheSnapshotStopsAtItsFileLimit) {
  // Writes ten files past the limit; the snapshot keeps exactly kSnapshotFileLimit.
  for (std::size_t i = 0; i < kSnapshotFileLimit + 10; ++i) {
    std::ofstream(ws / ("f" + std::to_string(i) + ".txt")) << "";
  }
  EXPECT_EQ(snapshot_workspace_files(ws).size(), kSnapshotFileLimit);
}

}  // namespace
}  // namespace vv::codex_runtime
