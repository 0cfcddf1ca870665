#include "store/pool_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/identifier_repair.hpp"
#include "store/zir_store.hpp"
#include "store_test_support.hpp"

namespace vv::store {
namespace {

using testing::exec;
using testing::int_of;
using testing::rows_of;
using testing::TempHome;
using testing::text_of;

// Rows are built with formatted SQL, so ids and names passed to these helpers must not contain a
// single quote.
class PoolStore : public testing::MigratedDb {
 protected:
  // The second argument sets the seconds of created_at, which is what the koi list is ordered by.
  // updated_at is the same for every row.
  void add_zir(std::string_view id, std::string_view name, int second) {
    exec(conn(), fmt::format("INSERT INTO kois (id, name, created_at, updated_at) VALUES ('{}', "
                             "'{}', '2001-01-01T00:00:{:02}+00:00', '2001-01-01T00:00:00+00:00');",
                             id, name, second));
  }
  // The day argument sets updated_at, which orders the pool list newest first. created_at is the
  // same for every row.
  void add_pool(std::string_view id, std::string_view name, int day) {
    exec(conn(),
         fmt::format("INSERT INTO pool_sessions (id, name, created_at, updated_at) VALUES "
                     "('{}', '{}', '2001-01-01T00:00:00+00:00', '2001-01-{:02}T00:00:00+00:00');",
                     id, name, day));
  }

  // Maps the three outcomes to one string: "!" plus the error text on failure, "absent" when no
  // row matches, otherwise the id found.
  std::string find(std::string_view id) {
    auto z = db_find_zir(conn(), id);
    if (!z) return "!" + z.error().text();
    return *z ? (*z)->id : "absent";
  }
};

// Rows inserted out of order come back by created_at, with the default icon and colour since the
// insert gives neither.
TEST_F(PoolStore, ListsKoisOldestFirst) {
  add_zir("z2", "Second", 2);
  add_zir("z1", "First", 1);
  auto kois = db_list_kois(conn());
  ASSERT_TRUE(kois);
  ASSERT_EQ(kois->size(), 2u);
  EXPECT_EQ((*kois)[0].id, "z1");
  EXPECT_EQ((*kois)[0].icon, "\U0001F421");
  EXPECT_EQ((*kois)[0].color, "#7c6af7");
  EXPECT_EQ((*kois)[1].id, "z2");
}

TEST_F(PoolStore, FindsZirByExactIdOrUniqueLiteralPrefix) {
  add_zir("abcdef01-aaaa", "A", 1);
  add_zir("abcdef02-bbbb", "B", 2);
  add_zir("abcdef01", "Exact", 3);
  add_zir("123456ff-cccc", "C", 4);
  add_zir("ab_cd_ef-dddd", "Under", 5);
  add_zir("ab%cdef-eeee", "Percent", 6);
  // Lookup order is exact id first, then a prefix search of at least six bytes. "ab_cd_" is six
  // bytes and matches only ab_cd_ef-dddd because the underscore is taken literally. A prefix with
  // several matches gives absent rather than an error.
  struct Case {
    std::string_view query;
    std::string_view want;
  } cases[] = {
      {"abcdef01", "abcdef01"},  // exact wins over being a prefix of another id
      {"abcdef01-aaaa", "abcdef01-aaaa"},
      {"12345", "absent"},            // 5 bytes: no prefix search
      {"123456", "123456ff-cccc"},    // 6 bytes, one match
      {"abcdef", "absent"},           // shared prefix is ambiguous, not an error
      {"ABCDEF02", "abcdef02-bbbb"},  // ASCII letters in any case
      {"ab_cd_", "ab_cd_ef-dddd"},    // a literal underscore
      {"abXcdX", "absent"},           // ...which matches no other character
      {"a%cdef", "absent"},           // a percent sign is no wildcard either
      {"ab%cde", "ab%cdef-eeee"},
      {" 123456", "absent"},  // no trimming here
      {"", "absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.query), c.want) << c.query;
}

TEST_F(PoolStore, PrefixSearchSkipsRowsThatCannotBeRead) {
  add_zir("fedcba98-good", "Good", 1);
  exec(conn(),
       "INSERT INTO kois (id, name, created_at, updated_at) VALUES ('fedcba98-bad', x'00', 't', "
       "'t');");
  // "fedcba" starts both ids, but the blob row cannot be mapped and is passed over, so the
  // readable row is the single match and no ambiguity arises.
  EXPECT_EQ(find("fedcba"), "fedcba98-good");
  // The exact row still fails the look-up.
  EXPECT_EQ(find("fedcba98-bad"), "!Invalid column type Blob at index: 1, name: name");
}

TEST_F(PoolStore, MappersApplyTheirDefaults) {
  add_zir("z1", "Z", 1);
  // NULL and -5 are selected in place of real columns to show the mapper's fallbacks: a NULL role
  // reads as empty, and both the negative -5 and a NULL timeout read as 0.
  auto zir = query_one(conn(),
                       "SELECT id, name, NULL, icon, color, system_prompt, description, status, "
                       "created_at, updated_at, NULL, -5, NULL FROM kois",
                       {}, kZirLayout);
  ASSERT_TRUE(zir && *zir) << (zir ? "" : zir.error().text());
  EXPECT_EQ((*zir)->role, "");
  EXPECT_EQ((*zir)->max_iterations, 0u);
  EXPECT_EQ((*zir)->task_timeout_secs, 0u);

  add_pool("p1", "P", 2);
  // Selected this way, the pool gets an empty org_spec, status "active", no binding key and no
  // members, since this mapping fills in no members.
  auto pool = query_one(conn(),
                        "SELECT id, name, NULL, NULL, project_dir, task_timeout_secs, 7, "
                        "last_active_at, created_at, updated_at, NULL, NULL FROM pool_sessions",
                        {}, kPoolSessionLayout);
  ASSERT_TRUE(pool && *pool) << (pool ? "" : pool.error().text());
  EXPECT_EQ((*pool)->org_spec, "");
  EXPECT_EQ((*pool)->status, "active");
  EXPECT_EQ((*pool)->origin_im_binding_key, std::nullopt);
  EXPECT_TRUE((*pool)->member_zir_ids.empty());

  // claimed_at holds unreadable text and reads as absent, whereas the unreadable created_at reads
  // as the current time. The before/after bracket checks that.
  exec(
      conn(),
      fmt::format("INSERT INTO zir_todos (id, owner_id, title, claimed_at, created_at, updated_at) "
                  "VALUES ('t1', 'z1', 'T', 'yesterday', 'not a time', '{}');",
                  "2001-01-01T00:00:00+00:00"));
  const UtcTime before = utc_now();
  // This overload takes the layout and a FROM clause and builds the column list itself.
  auto todo = query_one(conn(), kZirTodoLayout, "FROM zir_todos");
  ASSERT_TRUE(todo && *todo) << (todo ? "" : todo.error().text());
  EXPECT_EQ((*todo)->source_type, "user");
  EXPECT_EQ((*todo)->integration_status, "none");
  EXPECT_EQ((*todo)->priority, "medium");
  EXPECT_EQ((*todo)->claimed_at, std::nullopt);
  // An unreadable time reads as the current time.
  EXPECT_GE((*todo)->created_at, before);
  EXPECT_LE((*todo)->created_at, utc_now());

  // NULL in the source_type position reads as "user", the same as the column left to its default.
  auto null_source = query_one(conn(),
                               "SELECT id, owner_id, title, description, status, priority, "
                               "assigned_by, pool_session_id, claimed_by, claimed_at, depends_on, "
                               "blocked_reason, result_message_id, NULL, task_timeout_secs, "
                               "git_branch, integration_status, created_at, updated_at FROM "
                               "zir_todos",
                               {}, kZirTodoLayout);
  ASSERT_TRUE(null_source && *null_source);
  EXPECT_EQ((*null_source)->source_type, "user");
}

TEST_F(PoolStore, ATodoListWithANullTitleFailsWhole) {
  add_zir("z1", "Z", 1);
  exec(conn(), R"SQL(
    INSERT INTO zir_todos (id, owner_id, title, created_at, updated_at) VALUES ('t1', 'z1', 'ok', 't', 't');
    INSERT INTO zir_todos (id, owner_id, title, description, created_at, updated_at) VALUES ('t2', 'z1', 'ok', NULL, 't', 't');
  )SQL");
  // The second row's NULL description fails the whole list with the column's index and name. It is
  // not skipped the way prefix search skips an unreadable row.
  auto all = query_all(conn(), kZirTodoLayout, "FROM zir_todos ORDER BY id");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "Invalid column type Null at index: 3, name: description");
}

TEST_F(PoolStore, MessagePageIsAWindowFromTheNewestEnd) {
  add_pool("p1", "P", 1);
  for (int i = 1; i <= 5; ++i) {
    exec(conn(), fmt::format("INSERT INTO pool_messages (pool_session_id, sender_id, content, "
                             "created_at) VALUES ('p1', 'u', 'm{}', '2001-01-01T00:00:0{}+00:00');",
                             i, i));
  }
  // Joins the contents in the order returned, and gives an empty string if the query failed.
  auto page = [&](int64_t limit, int64_t offset) {
    auto r = db_list_pool_messages_page(conn(), "p1", limit, offset);
    EXPECT_TRUE(r) << r.error().text();
    std::string out;
    if (r)
      for (const auto& m : *r) out += m.content;
    return out;
  };
  // The window is counted from the newest message but returned oldest first. Offset 2 skips m5 and
  // m4, so limit 2 gives m2 and m3, and offset 5 is past all five messages.
  EXPECT_EQ(page(2, 0), "m4m5");
  EXPECT_EQ(page(2, 2), "m2m3");
  EXPECT_EQ(page(100, 0), "m1m2m3m4m5");
  EXPECT_EQ(page(2, 5), "");
}

TEST_F(PoolStore, InsertedMessageIsTheStoredRowAndTouchesThePool) {
  add_pool("p1", "P", 1);
  // The returned message carries the stored row's id, time and event type. The pool's updated_at
  // and last_active_at both become that message's time, written in the store's time text.
  auto m = db_insert_pool_message(conn(), "p1", "z1", "hello", "text", "{}", std::nullopt,
                                  std::nullopt, std::string("note"));
  ASSERT_TRUE(m) << m.error().text();
  auto stored = db_list_pool_messages_page(conn(), "p1", 10, 0);
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ((*stored)[0].id, m->id);
  EXPECT_EQ((*stored)[0].created_at, m->created_at);
  EXPECT_EQ((*stored)[0].event_type, "note");
  std::string time = db_time_text(m->created_at);
  EXPECT_EQ(rows_of(conn(), "SELECT updated_at, last_active_at FROM pool_sessions"),
            std::vector<std::string>{time + "|" + time});

  // Replying to the first message keeps its id as reply_to_message_id, and the new id is larger.
  auto reply = db_insert_pool_message(conn(), "p1", "z2", "re", "text", "{}", std::nullopt, m->id,
                                      std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->reply_to_message_id, m->id);
  EXPECT_GT(reply->id, m->id);
}

// The foreign key rejects the message. The pool row is left byte for byte as it was, so the pool's
// times are not touched on failure.
TEST_F(PoolStore, InsertIntoAnUnknownPoolChangesNothing) {
  add_pool("p1", "P", 1);
  auto before = rows_of(conn(), "SELECT * FROM pool_sessions");
  auto m = db_insert_pool_message(conn(), "nope", "z1", "hello", "text", "{}", std::nullopt,
                                  std::nullopt, std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(int_of(conn(), "SELECT COUNT(*) FROM pool_messages"), 0);
  EXPECT_EQ(rows_of(conn(), "SELECT * FROM pool_sessions"), before);
}

// References are trimmed of white space, then tried as an exact id, a six-byte-or-longer id prefix
// and an exact name. Two kois sharing a name give an error that quotes the trimmed reference, not
// absent.
TEST_F(PoolStore, ResolvesZirReferences) {
  add_zir("11111111-aaaa", "Alpha", 1);
  add_zir("22222222-bbbb", "Twin", 2);
  add_zir("33333333-cccc", "Twin", 3);
  struct Case {
    std::string_view ref;
    std::string_view want;
  } cases[] = {
      {"  11111111-aaaa\t", "11111111-aaaa"},
      {"\u3000111111\u3000", "11111111-aaaa"},  // ideographic spaces are white space too
      {"Alpha", "11111111-aaaa"},
      {"alpha", "absent"},  // names match byte for byte
      {"   ", "absent"},
      {"Twin", "!Zir identifier 'Twin' is ambiguous"},
      {" Twin ", "!Zir identifier 'Twin' is ambiguous"},
  };
  for (const auto& c : cases) {
    auto z = resolve_zir(conn(), c.ref);
    std::string got = !z ? "!" + z.error().text() : (*z ? (*z)->id : "absent");
    EXPECT_EQ(got, c.want) << c.ref;
  }
}

// Unlike koi lookup, a pool id prefix of any length is tried, and a prefix with two matches is an
// error rather than absent. "x_y" is three characters and still matches.
TEST_F(PoolStore, ResolvesPoolReferencesWithTheirMembers) {
  add_zir("z1", "A", 1);
  add_zir("z2", "B", 2);
  add_pool("pool-aaaa", "Launch", 2);
  add_pool("pool-abbb", "Launch", 3);
  add_pool("x_y-pool", "Other", 4);
  exec(conn(), R"SQL(
    INSERT INTO pool_members VALUES ('pool-aaaa', 'z2', '2001-01-01T00:00:01+00:00');
    INSERT INTO pool_members VALUES ('pool-aaaa', 'z1', '2001-01-01T00:00:02+00:00');
  )SQL");
  struct Case {
    std::string_view ref;
    std::string_view want;
  } cases[] = {
      {"pool-aaaa", "pool-aaaa"},
      {" pool-aa ", "pool-aaaa"},  // a prefix of any length
      {"POOL-AB", "pool-abbb"},
      {"pool-a", "!Pool id prefix 'pool-a' is ambiguous"},
      {"Launch", "!Pool identifier 'Launch' is ambiguous"},
      {"Other", "x_y-pool"},
      {"x_y", "x_y-pool"},
      {"xzy", "absent"},  // '_' is literal
      {"%", "absent"},
      {"", "absent"},
  };
  for (const auto& c : cases) {
    auto p = resolve_pool_session(conn(), c.ref);
    std::string got = !p ? "!" + p.error().text() : (*p ? (*p)->id : "absent");
    EXPECT_EQ(got, c.want) << c.ref;
  }
  // Members come back z2 before z1, which is both the order the rows were added and their join
  // times, :01 then :02.
  auto pool = resolve_pool_session(conn(), "pool-aa");
  ASSERT_TRUE(pool && *pool);
  EXPECT_EQ((*pool)->member_zir_ids, (std::vector<std::string>{"z2", "z1"}));

  // Days 4, 3 and 2 of updated_at give newest first, and the listed sessions carry their members
  // too.
  auto all = db_list_pool_sessions(conn());
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& p : *all) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x_y-pool", "pool-abbb", "pool-aaaa"}));
  EXPECT_EQ(all->back().member_zir_ids, (std::vector<std::string>{"z2", "z1"}));

  // An unknown id is a success with no value, not an error.
  auto none = db_get_pool_session(conn(), "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The trial watch's busy test and its clean-up: a Zir is busy while it owns a todo in progress
// in any pool; a pool's todos go with no other pool's.
TEST_F(PoolStore, InProgressTodosAndAPoolsTodosDeletedAlone) {
  add_zir("z1", "One", 1);
  add_zir("z2", "Two", 2);
  add_zir("z3", "Three", 3);
  add_pool("p1", "First", 1);
  add_pool("p2", "Second", 2);
  exec(conn(),
       "INSERT INTO zir_todos (id, owner_id, title, status, pool_session_id, created_at, "
       "updated_at) VALUES ('t1', 'z1', 'a', 'in_progress', 'p1', 't', 't'), ('t2', 'z3', 'b', "
       "'done', 'p1', 't', 't'), ('t3', 'z2', 'c', 'in_progress', 'p2', 't', 't'), ('t4', 'z3', "
       "'d', 'blocked', NULL, 't', 't');");
  const auto busy = [&](std::string_view id) {
    auto answer = db_zir_has_in_progress_todo(conn(), id);
    EXPECT_TRUE(answer) << answer.error().text();
    return answer && *answer;
  };
  EXPECT_TRUE(busy("z1"));
  EXPECT_TRUE(busy("z2"));
  EXPECT_FALSE(busy("z3"));
  EXPECT_FALSE(busy("nobody"));

  auto deleted = db_delete_pool_todos(conn(), "p1");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(rows_of(conn(), "SELECT id FROM zir_todos ORDER BY id"),
            (std::vector<std::string>{"t3", "t4"}));
  EXPECT_FALSE(busy("z1"));
  EXPECT_TRUE(busy("z2"));
  deleted = db_delete_pool_todos(conn(), "p1");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, 0);
}

}  // namespace
}  // namespace vv::store
