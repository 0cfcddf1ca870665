/*
 * Checks loading shared libraries on demand: opening one by name, binding functions from it with
 * errors that name the library and symbol, and the libarchive and libcurl tables that load on
 * first use. The last test runs the program with the dynamic loader in tracing mode to confirm
 * those libraries are not mapped at start-up.
 */
#include "platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/curl_api.hpp"
#include "platform/archive_api.hpp"
#include "shell/support/child_process.hpp"
#include "support/temp_profile.hpp"

namespace vv::platform {
namespace {

TEST(SharedLibrary, MissingLibraryOrFunctionIsAnErrorNamingIt) {
  auto missing = open_shared_library("libvv-no-such-library.so.1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot load libvv-no-such-library.so.1: "))
      << missing.error();

  auto libc = open_shared_library("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  int (*fn)(const char*) = nullptr;
  // On failure the function pointer stays null.
  auto absent = bind_function(fn, *libc, "libc.so.6", "vv_no_such_function");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "libc.so.6 has no function vv_no_such_function");
  EXPECT_EQ(fn, nullptr);
  ASSERT_TRUE(bind_function(fn, *libc, "libc.so.6", "atoi"));
  EXPECT_EQ(fn("42"), 42);
}

// The tables fill on first use and work: an archive read from memory, a URL taken apart.
TEST(SharedLibrary, LibarchiveAndLibcurlLoadOnFirstUse) {
  const auto& archive = load_libarchive();
  ASSERT_TRUE(archive) << archive.error();
  const auto& a = libarchive();
  struct archive* reader = a.read_new();
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(a.read_support_format_tar(reader), ARCHIVE_OK);
  const char not_tar[] = "not an archive";
  // Opening or reading the first header of non-tar bytes must fail; either step failing satisfies
  // the check.
  const bool opened = a.read_open_memory(reader, not_tar, sizeof not_tar) == ARCHIVE_OK;
  struct archive_entry* entry = nullptr;
  EXPECT_FALSE(opened && a.read_next_header(reader, &entry) == ARCHIVE_OK);
  // A failed read leaves an error message on the reader.
  EXPECT_NE(a.error_string(reader), nullptr);
  a.read_free(reader);

  const auto& curl = net::load_curl();
  ASSERT_TRUE(curl) << curl.error();
  const auto& c = net::curl();
  CURLU* url = c.url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(c.url_set(url, CURLUPART_URL, "http://127.0.0.1:8/a?b", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(c.url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "127.0.0.1");
  c.free(host);
  c.url_cleanup(url);
  // load_curl returns the same object on each call, so loading happens once.
  EXPECT_EQ(&net::load_curl(), &curl);  // loaded once
}

// The program maps none of these libraries at exec: the dynamic loader lists what it would load.
TEST(SharedLibrary, TheProgramLoadsNoneOfThemAtExec) {
  test_support::TempProfile profile;
  // LD_TRACE_LOADED_OBJECTS makes the glibc loader print the libraries it would map and exit
  // without running the program.
  auto listed = shell_test::run_to_end({shell_test::program_path()}, {"LD_TRACE_LOADED_OBJECTS=1"},
                                       profile.root);
  ASSERT_EQ(listed.code, 0) << listed.err;
  // libc must appear, showing that the listing worked at all.
  EXPECT_NE(listed.out.find("libc.so"), std::string::npos) << listed.out;
  for (const char* name : {"libcurl", "libarchive", "libzip", "libqrencode"}) {
    EXPECT_EQ(listed.out.find(name), std::string::npos) << name << "\n" << listed.out;
  }
}

}  // namespace
}  // namespace vv::platform
