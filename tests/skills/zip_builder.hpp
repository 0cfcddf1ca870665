// Builds zip archives for skill tests with Python's zipfile, so hostile archives (links, extra
// fields, lying sizes) are made on the fly by an independent writer.
//
// `script` is Python run with `z` an open zipfile.ZipFile (deflated) and these helpers:
//   add(name, data, attr=None, system=None, extra=b"", flags=0)  one entry
//   lie_size(name, size)  after closing: rewrites the entry's declared size in both headers
//   set_flags(name, bits) after closing: sets general-purpose flag bits in both headers
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vv::skills::testing {

inline std::string build_zip(const std::filesystem::path& dir, const std::string& script) {
  std::filesystem::create_directories(dir);
  const auto py = dir / "make_zip.py";
  const auto out = dir / "out.zip";
  std::ofstream(py) << R"PY(
import struct, sys, zipfile
out = sys.argv[1]
lies = []
flagged = []
def lie_size(name, size):
    lies.append((name, size))
def set_flags(name, bits):
    flagged.append((name, bits))
z = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
def add(name, data=b"", attr=None, system=None, extra=b"", flags=0):
    zi = zipfile.ZipInfo(name)
    zi.compress_type = zipfile.ZIP_DEFLATED
    if attr is not None:
        zi.external_attr = attr
    if system is not None:
        zi.create_system = system
    zi.extra = extra
    zi.flag_bits |= flags
    if isinstance(data, str):
        data = data.encode()
    z.writestr(zi, data)
)PY" << script << R"PY(
z.close()
if lies or flagged:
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
        local = infos[name].header_offset
        struct.pack_into("<H", b, local + 6, struct.unpack_from("<H", b, local + 6)[0] | bits)
        c = central(name)
        struct.pack_into("<H", b, c + 8, struct.unpack_from("<H", b, c + 8)[0] | bits)
    open(out, "wb").write(b)
)PY";
  const std::string cmd = "python3 '" + py.string() + "' '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << script;
  std::ifstream in(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace vv::skills::testing
