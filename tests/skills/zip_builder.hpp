// Builds zip archives for skill tests with Python's zipfile, so hostile archives (links, extra
// fields, lying sizes, flags) are made on the fly by an independent writer.
//
// Each script is Python run with `z` an open zipfile.ZipFile (deflated), `struct`, and:
//   add(name, data, attr=None, system=None, extra=b"")  one entry
//   lie_size(name, size)   after closing: rewrites the entry's declared size in both headers
//   set_flags(name, bits)  after closing: sets general-purpose flag bits in both headers
//   lie_count(n)           after closing: rewrites the entry count of the end record
// `build_zips` makes several archives in one Python run (Python starts slowly on a busy box).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vv::skills::testing {

inline std::vector<std::string> build_zips(const std::filesystem::path& dir,
                                           const std::vector<std::string>& scripts) {
  std::filesystem::create_directories(dir);
  const auto py = dir / "make_zip.py";
  std::ofstream(py) << R"PY(
import struct, sys, zipfile

def make(out, script):
    lies, flagged, counts = [], [], []
    z = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
    def add(name, data=b"", attr=None, system=None, extra=b""):
        zi = zipfile.ZipInfo(name)
        zi.compress_type = zipfile.ZIP_DEFLATED
        if attr is not None:
            zi.external_attr = attr
        if system is not None:
            zi.create_system = system
        zi.extra = extra
        if isinstance(data, str):
            data = data.encode()
        z.writestr(zi, data)
    exec(script, {"z": z, "add": add, "struct": struct,
                  "lie_size": lambda n, s: lies.append((n, s)),
                  "set_flags": lambda n, b: flagged.append((n, b)),
                  "lie_count": counts.append})
    z.close()
    if not lies and not flagged and not counts:
        return
    b = bytearray(open(out, "rb").read())
    infos = {i.filename: i for i in zipfile.ZipFile(out).infolist()}
    def central(name):
        at = b.find(b"PK\x01\x02")
        while at >= 0:
            n = struct.unpack_from("<H", b, at + 28)[0]
            if b[at + 46:at + 46 + n].decode() == name:
                return at
            at = b.find(b"PK\x01\x02", at + 4)
    for name, size in lies:
        struct.pack_into("<I", b, infos[name].header_offset + 22, size)
        struct.pack_into("<I", b, central(name) + 24, size)
    for name, bits in flagged:
        for at in (infos[name].header_offset + 6, central(name) + 8):
            struct.pack_into("<H", b, at, struct.unpack_from("<H", b, at)[0] | bits)
    for n in counts:
        end = b.rfind(b"PK\x05\x06")
        struct.pack_into("<HH", b, end + 8, n, n)
    open(out, "wb").write(b)

for out in sys.argv[1:]:
    make(out, open(out + ".py").read())
)PY";
  std::string cmd = "python3 '" + py.string() + "'";
  std::vector<std::filesystem::path> outs;
  for (size_t i = 0; i < scripts.size(); ++i) {
    outs.push_back(dir / ("out" + std::to_string(i) + ".zip"));
    std::ofstream(outs.back().string() + ".py") << scripts[i];
    cmd += " '" + outs.back().string() + "'";
  }
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> out;
  for (const auto& o : outs) {
    std::ifstream in(o, std::ios::binary);
    out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

inline std::string build_zip(const std::filesystem::path& dir, const std::string& script) {
  return build_zips(dir, {script}).front();
}

}  // namespace vv::skills::testing
