// Builds gzip-compressed tar archives for catalogue tests with Python's tarfile, an independent
// writer. Each entry is (name, content); a name ending in "/" is a folder, content "->target"
// makes a symbolic link.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vv::skills::testing {

using TarEntries = std::vector<std::pair<std::string, std::string>>;

inline std::string build_targz(const std::filesystem::path& dir, const TarEntries& entries) {
  std::filesystem::create_directories(dir);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, content] : entries) list.push_back({name, content});
  std::ofstream(dir / "entries.json") << list.dump();
  std::ofstream(dir / "make_tar.py") << R"PY(
import io, json, sys, tarfile
entries = json.load(open(sys.argv[1], encoding="utf-8"))
with tarfile.open(sys.argv[2], "w:gz", format=tarfile.PAX_FORMAT) as t:
    for name, content in entries:
        info = tarfile.TarInfo(name)
        if name.endswith("/"):
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        elif content.startswith("->"):
            info.type = tarfile.SYMTYPE
            info.linkname = content[2:]
            t.addfile(info)
        else:
            data = content.encode("utf-8")
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
)PY";
  const auto out = dir / "out.tar.gz";
  const std::string cmd = "python3 '" + (dir / "make_tar.py").string() + "' '" +
                          (dir / "entries.json").string() + "' '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace vv::skills::testing
