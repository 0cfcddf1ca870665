// Builds gzip-compressed tar archives for catalogue tests with Python's tarfile, an independent
// writer. Each entry is (name, content); a name ending in "/" is a folder, content "->target"
// makes a symbolic link, and content "#declared N" a header that declares N bytes followed by
// none (a cap on sizes shown without building them).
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

// Several archives in one Python run (Python starts slowly on a busy machine).
inline std::vector<std::string> build_targzs(const std::filesystem::path& dir,
                                             const std::vector<TarEntries>& archives) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "make_tar.py") << R"PY(
import io, json, sys, tarfile
def make(listing, out):
    entries = json.load(open(listing, encoding="utf-8"))
    with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as t:
        for name, content in entries:
            info = tarfile.TarInfo(name)
            if name.endswith("/"):
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif content.startswith("->"):
                info.type = tarfile.SYMTYPE
                info.linkname = content[2:]
                t.addfile(info)
            elif content.startswith("#declared "):
                info.size = int(content[10:])
                t.addfile(info)
            else:
                data = content.encode("utf-8")
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
for out in sys.argv[1:]:
    make(out + ".json", out)
)PY";
  std::string cmd = "python3 '" + (dir / "make_tar.py").string() + "'";
  std::vector<std::filesystem::path> outs;
  for (size_t i = 0; i < archives.size(); ++i) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, content] : archives[i]) list.push_back({name, content});
    outs.push_back(dir / ("out" + std::to_string(i) + ".tar.gz"));
    std::ofstream(outs.back().string() + ".json") << list.dump();
    cmd += " '" + outs.back().string() + "'";
  }
  if (std::system(cmd.c_str()) != 0) return std::vector<std::string>(archives.size());
  std::vector<std::string> out;
  for (const auto& o : outs) {
    std::ifstream in(o, std::ios::binary);
    out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

inline std::string build_targz(const std::filesystem::path& dir, const TarEntries& entries) {
  return build_targzs(dir, {entries}).front();
}

}  // namespace vv::skills::testing
