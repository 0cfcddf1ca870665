/*
 * Checks the JSON form of JournalFileMeta: both shapes round-trip, and an optional meta written as
 * an object entry becomes null when absent.
 */
#include <gtest/gtest.h>

#include "file_journal/review.hpp"
#include "store/record_cases.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::file_journal {
namespace {

using test::record_case;

TEST(JournalRecords, FileMetaRoundTrip) {
  // The second case shows a skipped file stored with size 0 and a null hash.
  test::expect_round_trips({
      record_case("journal meta text", JournalFileMeta{42, "ab12", false, std::nullopt},
                  R"({"size":42,"hash":"ab12","binary":false,"skipped":null})"),
      record_case("journal meta skipped", JournalFileMeta{0, std::nullopt, true, "too_large"},
                  R"({"size":0,"hash":null,"binary":true,"skipped":"too_large"})"),
  });
}

TEST(JournalRecords, FileMetaEntries) {
  std::string out;
  vv::json::Writer w(out);
  w.begin_object();
  vv::json::write_entry<std::optional<JournalFileMeta>>(w, "before", std::nullopt);
  vv::json::write_entry<std::optional<JournalFileMeta>>(
      w, "after", JournalFileMeta{3, "h", false, std::nullopt});
  w.end_object();
  EXPECT_EQ(out, R"({"before":null,"after":{"size":3,"hash":"h","binary":false,"skipped":null}})");
}

}  // namespace
}  // namespace vv::file_journal
