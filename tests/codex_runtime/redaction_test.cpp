/*
 * Checks the redaction rules: redact_text on plain text, runtime_credentials with
 * redact_runtime_stderr_line on runtime error output, and redact_json on structured values. Each
 * test is a table or a single value compared with the exact redacted output.
 */
#include "codex_runtime/redaction.hpp"

#include <gtest/gtest.h>

#include "codex_runtime/process.hpp"

namespace vv::codex_runtime {
namespace {

using nlohmann::json;

// The table covers several behaviours. Control bytes and escape sequences are removed, including a
// cut-off sequence at the end, and lone or paired carriage returns become newlines. A secret after
// a key and "=" is replaced along with the rest of its line, but lines after it are kept. A quoted
// JSON value is replaced inside its quotes, including an escaped quote. An "sk-" token is only
// replaced when it is long, and only where it does not sit inside a longer word like "task-".
TEST(Redaction, TextCases) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[31merror\x1b[0m", "error"},
      {"one\r\ntwo", "one\ntwo"},
      {"one\rtwo", "one\ntwo"},
      {"a\x07"
       "b\xC2\x85"
       "c\td",
       "abc\td"},
      {"\x1bXy", "Xy"},
      {"cut \x1b[12", "cut "},
      {"end\x1b", "end"},
      {"export OPENAI_API_KEY=sk-secret and more", "export OPENAI_API_KEY=[REDACTED]"},
      {"Authorization: Bearer abc.def", "Authorization:[REDACTED]"},
      {"use bearer xyz then api_key=1", "use bearer xyz then api_key=[REDACTED]"},
      {"first\nline access_token=abc\nlast", "first\nline access_token=[REDACTED]\nlast"},
      {"ends with newline\n", "ends with newline\n"},
      {"", ""},
      // The forms added to the key list.
      {"url?token=abc&x=1", "url?token=[REDACTED]"},
      {"secret_key=abc", "secret_key=[REDACTED]"},
      {"{\"api_key\": \"abc\", \"other\": 1}", "{\"api_key\": \"[REDACTED]\", \"other\": 1}"},
      {"{\"X_API_KEY\":\"a\\\"b\",\"id_token\" : \"t\"}",
       "{\"X_API_KEY\":\"[REDACTED]\",\"id_token\" : \"[REDACTED]\"}"},
      {"key sk-abcdefghijklmnopqrstuv here", "key [REDACTED] here"},
      {"short sk-abc and task-abcdefghijklmnopqrstuvwxyz",
       "short sk-abc and task-abcdefghijklmnopqrstuvwxyz"},
  };
  // The input is printed on failure so the failing case can be named.
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_text(in), out) << in;
}

// A key too short to be a secret is not hunted through the text (it would cut words); the
// key-like shapes still are.
TEST(Redaction, OnlyKeysLongEnoughToBeSecretsAreReplacedWhereTheyAppear) {
  // Only credential values of at least eight bytes are kept. "k" (1 byte) and "abcdefg" (7) are
  // dropped, and "abcdefgh" (8) is the single secret left.
  const auto secrets = runtime_credentials(
      {{"OPENAI_API_KEY", "k"}, {"DEEPSEEK_API_KEY", "abcdefg"}, {"QWEN_API_KEY", "abcdefgh"}});
  EXPECT_EQ(secrets, std::vector<std::string>{"abcdefgh"});
  const std::pair<std::string, std::string> cases[] = {
      {"x86_64-unknown-linux-musl abcdefg", "x86_64-unknown-linux-musl abcdefg"},
      {"key abcdefgh refused", "key [REDACTED] refused"},
      {"export OPENAI_API_KEY=k", "export OPENAI_API_KEY=[REDACTED]"},
  };
  // The kept secret is replaced wherever it appears. The short "k" survives as plain text, but it
  // is still caught in its key=value form.
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_runtime_stderr_line(in, secrets), out);
}

// The limit is 12000 bytes. A 12000-byte text passes unchanged. A 20000-byte text keeps 11988
// bytes plus the 12-byte "\n[TRUNCATED]" marker, giving exactly 12000.
TEST(Redaction, LongTextsAreCutAtACharacterBoundary) {
  EXPECT_EQ(redact_text(std::string(12000, 'a')), std::string(12000, 'a'));
  std::string cut = redact_text(std::string(20000, 'a'));
  EXPECT_EQ(cut, std::string(11988, 'a') + "\n[TRUNCATED]");
  EXPECT_EQ(cut.size(), 12000u);
  // A three-byte character straddles byte 11988: the cut goes before it.
  std::string wide = std::string(11987, 'a') + "\xE4\xB8\xAD" + std::string(100, 'b');
  // The multi-byte character occupies bytes 11987 to 11989, so a cut at 11988 would split it. Only
  // the 11987 bytes before it are kept, which makes 11999 bytes in all.
  EXPECT_EQ(redact_text(wide), std::string(11987, 'a') + "\n[TRUNCATED]");
}

// Member names match regardless of case, hyphen or underscore, so "Api-Key" counts as api_key. A
// matching member's value is replaced whole, whatever its type (number, array, null or object).
// Other strings go through redact_text, array items are redacted one by one, and non-string items
// are left as they are.
TEST(Redaction, JsonMembersByNormalisedName) {
  json in = {{"Api-Key", "k"},        {"client_secret", 1},
             {"Set-Cookie", {1, 2}},  {"PASSWORD", nullptr},
             {"x_api_key", "a"},      {"id_token", "b"},
             {"secret_key", "c"},     {"token", {{"nested", "x"}}},
             {"note", "\x1b[1mbold"}, {"list", {"api_key=1", 2, true}}};
  json out = redact_json(in);
  for (const char* key : {"Api-Key", "client_secret", "Set-Cookie", "PASSWORD", "x_api_key",
                          "id_token", "secret_key", "token"}) {
    EXPECT_EQ(out[key], "[REDACTED]") << key;
  }
  EXPECT_EQ(out["note"], "bold");
  EXPECT_EQ(out["list"], json({"api_key=[REDACTED]", 2, true}));
}

}  // namespace
}  // namespace vv::codex_runtime
