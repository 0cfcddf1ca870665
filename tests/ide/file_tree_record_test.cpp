/*
 * Checks the JSON text written for a list of FileTreeNode values, captured as a string through
 * test::written. Fields come out in the order name, path, is_dir, size, modified, children; an
 * absent modified or children writes null; a folder's children nest as an array, so the tree's
 * shape survives in the text.
 */
#include <gtest/gtest.h>

#include "ide/file_tree.hpp"
#include "store/record_cases.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::ide {
namespace {

using test::written;

TEST(FileTreeWriter, NestsChildrenOfFoldersOnly) {
  FileTreeNode file{"a.txt",     "/w/src/a.txt", false, 12, "2026-01-02T11:04:05.5+08:00",
                    std::nullopt};
  // An empty children vector writes [] rather than null, which keeps an empty folder apart from a
  // file; an empty list writes [].
  FileTreeNode empty{"empty", "/w/empty", true, 0, std::nullopt, std::vector<FileTreeNode>{}};
  FileTreeNode src{
      "src", "/w/src", true, 0, "2026-01-02T11:04:05+08:00", std::vector<FileTreeNode>{file}};
  EXPECT_EQ(
      written([&](vv::json::Writer& w) {
        vv::json::write<std::vector<FileTreeNode>>(w, {src, empty});
      }),
      R"([{"name":"src","path":"/w/src","is_dir":true,"size":0,"modified":"2026-01-02T11:04:05+08:00",)"
      R"("children":[{"name":"a.txt","path":"/w/src/a.txt","is_dir":false,"size":12,)"
      R"("modified":"2026-01-02T11:04:05.5+08:00","children":null}]},)"
      R"({"name":"empty","path":"/w/empty","is_dir":true,"size":0,"modified":null,"children":[]}])");
  EXPECT_EQ(written([](vv::json::Writer& w) { vv::json::write<std::vector<FileTreeNode>>(w, {}); }),
            "[]");
}

}  // namespace
}  // namespace vv::ide
