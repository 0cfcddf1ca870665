#include "skills/install_command.hpp"

#include <cerrno>

#include "net/public_address.hpp"
#include "net/service_urls.hpp"
#include "platform/file_read.hpp"
#include "skills/skill_download.hpp"
#include "skills/skill_installers.hpp"
#include "skills/skills_log.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::skills {
namespace {

using Err = SkillsError;

bool invisible(char32_t c) {
  return c == 0x00A0 || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         c == 0x2060 || c == 0xFEFF;
}

std::string blocked(const std::string& url) {
  return "Blocked URL: '" + url + "' points to a private/local address";
}

// The too-large text comes from the caller, so zip and SKILL.md downloads can report different
// limits. Transport failures fall through to a generic message that carries the failure's own
// text.
std::string download_failure(const DownloadFailure& f, std::string_view too_large) {
  switch (f.kind) {
    case DownloadFailure::Kind::kBlocked:
      return blocked(f.url);
    case DownloadFailure::Kind::kTooLarge:
      return std::string(too_large);
    case DownloadFailure::Kind::kTransport:
      break;
  }
  return "Download failed: " + f.text;
}

// g++ 12 destroys objects made inside a co_await expression twice: the installers are awaited
// from these helpers, whose own parameters are plain values.
async::Task<std::expected<SkillInfo, SkillsError>> archive(state::AppState state,
                                                           std::string bytes) {
  // "manual" is the source tag every install from this command carries; the other optional parts
  // of the request stay empty.
  ArchiveInstall input{std::move(bytes), "manual", std::nullopt, std::nullopt, ""};
  auto task = install_skill_archive(std::move(state), std::move(input));
  auto result = co_await std::move(task);
  co_return result;
}

async::Task<std::expected<SkillInfo, SkillsError>> skill_md(state::AppState state,
                                                            std::string text) {
  std::string source = "manual";
  auto task =
      install_skill_md_content(std::move(state), std::move(text), std::nullopt, std::move(source));
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace

std::string clean_install_source(std::string_view source) {
  std::string out;
  // Invalid bytes are repaired before decoding; if decoding still fails, value_or yields no
  // scalars and the result is "". Invisibles are removed before trimming, so a zero-width mark
  // next to a space cannot stop the trim.
  for (char32_t c : utf8::scalars_of(utf8::to_valid(source)).value_or(std::u32string())) {
    if (!invisible(c)) utf8::append_scalar(out, c);
  }
  return std::string(utf8::trim_white_space(out));
}

async::Task<std::expected<SkillInfo, SkillsError>> install_skill(
    std::shared_ptr<state::AppState> state, std::shared_ptr<net::HttpClient> http,
    std::string source) {
  const std::string s = net::canonicalize_service_url(clean_install_source(source));
  const bool url = s.starts_with("http://") || s.starts_with("https://");
  const bool zip = utf8::ascii_lower(s).ends_with(".zip");
  if (url) {
    // This check runs before any request, so a blocked address is never contacted.
    if (!net::is_public_url(s)) co_return std::unexpected(Err{blocked(s)});
    log::info(
        kLogTarget,
        std::string(zip ? "Downloading skill zip from URL: " : "Downloading skill from URL: ") + s);
    // Zips get kMaxSkillZipBytes and 60 seconds; SKILL.md gets 1048576 bytes and 30 seconds.
    const uint64_t cap = zip ? kMaxSkillZipBytes : kMaxSkillMdDownloadBytes;
    auto fetch = guarded_get(*http, s, std::chrono::seconds(zip ? 60 : 30), cap);
    auto got = co_await std::move(fetch);
    if (!got) {
      co_return std::unexpected(Err{download_failure(
          got.error(), zip ? "Skill ZIP exceeds download size limit"
                           : "Failed to read response: SKILL.md exceeds 1048576 bytes")});
    }
    // Any status outside 200–299, for example 404, becomes "HTTP <status text> when downloading:
    // <url>".
    if (got->status < 200 || got->status > 299) {
      co_return std::unexpected(Err{"HTTP " + net::status_text(got->status) +
                                    (zip ? " when downloading zip: " : " when downloading: ") + s});
    }
    if (zip) co_return co_await archive(*state, std::move(got->body));
    // Downloaded text is repaired with to_valid rather than rejected, unlike a local SKILL.md.
    co_return co_await skill_md(*state, utf8::to_valid(got->body));
  }
  if (zip) {
    // s outlives the job because the coroutine waits for it before continuing.
    auto bytes =
        co_await async::run_blocking([&] { return platform::read_file(s, kMaxSkillZipBytes); });
    // EFBIG from the capped read gets the same message as an oversized download; other read errors
    // pass their reason through unchanged.
    if (!bytes && bytes.error().code == EFBIG) {
      co_return std::unexpected(Err{"Skill ZIP exceeds download size limit"});
    }
    if (!bytes) co_return std::unexpected(Err{bytes.error().reason});
    co_return co_await archive(*state, std::move(*bytes));
  }
  // A local SKILL.md is read without a size cap and is refused if it is not valid UTF-8.
  auto text = co_await async::run_blocking([&]() -> std::expected<std::string, std::string> {
    auto out = platform::read_file(s);
    if (!out) return std::unexpected(out.error().reason);
    if (!utf8::is_valid(*out)) return std::unexpected("stream did not contain valid UTF-8");
    return std::move(*out);
  });
  if (!text) {
    co_return std::unexpected(Err{"Failed to read local file '" + s + "': " + text.error()});
  }
  co_return co_await skill_md(*state, std::move(*text));
}

}  // namespace vv::skills
