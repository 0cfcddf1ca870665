// Installing a user tool from a local folder, a zip address or a manifest address.
//
// Every way builds the tool in a staging folder of its own ("__temp__/<uuid>" below the
// user-tools folder) and moves it into place only when it is whole; the staging folder is
// removed afterwards in every case. Addresses pass the skills' private-address check (the
// parsed host, every redirect hop); archives pass the skills' zip checks (entry count and
// size caps, no absolute names, no ".." components, no links or special files).
#include <cerrno>
#include <cstring>
#include <fstream>

#include "net/http_client.hpp"
#include "net/public_address.hpp"
#include "platform/folders.hpp"
#include "skills/skill_download.hpp"
#include "skills/skill_file_ops.hpp"
#include "skills/skill_zip.hpp"
#include "tools/user_tool.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::tools {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<UserToolInfo, ToolsError>;

// One limit covers the whole download of a zip or manifest address, passed to `guarded_get`.
constexpr auto kDownloadLimit = std::chrono::seconds(60);

// The same rule goes to `validate_skill_zip` and `unpack_skill_zip`, so unpacking returns the text
// of the manifest entry that validation accepted.
constexpr skills::ZipManifestRule kToolZipRule = {
    "Tool ZIP", "manifest.json", "manifest.json", "No manifest.json found in zip",
    "Tool ZIP must contain exactly one root or one-directory-deep manifest.json"};

ToolsError fail(std::string text) {
  return ToolsError{std::move(text)};
}

// The staging folder of one installation; removed with everything in it when it ends.
struct Staging {
  fs::path root;
  // A fresh UUID for each installation keeps concurrent installations from sharing a staging
  // folder. The tool itself goes in the "tool" subfolder, which leaves room for "previous" beside
  // it.
  explicit Staging(const fs::path& tools_dir) : root(tools_dir / "__temp__" / new_uuid_v4()) {}
  // Removal errors are ignored. After a successful commit this also deletes the old installation
  // that was moved to "previous".
  ~Staging() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path tool() const { return root / "tool"; }
};

// Moves the staged tool to its folder, replacing what is there; on failure the old folder
// stays as it was.
std::expected<void, std::string> commit_tool(const Staging& staging, const fs::path& target) {
  std::error_code ec;
  const fs::path previous = staging.root / "previous";
  // `symlink_status` lets a dangling link at the target still count as present, so it is moved
  // aside too.
  const bool had = fs::exists(fs::symlink_status(target, ec));
  if (had) {
    // The old folder is moved inside the staging root first, so it can be put back if the second
    // rename fails, and it is deleted with the staging folder if that rename succeeds.
    fs::rename(target, previous, ec);
    if (ec) return std::unexpected(ec.message());
  }
  fs::rename(staging.tool(), target, ec);
  if (ec) {
    std::error_code ignored;
    // Putting the old folder back is best effort; if it fails, the first error is still the one
    // returned.
    if (had) fs::rename(previous, target, ignored);
    return std::unexpected(ec.message());
  }
  return {};
}

// The staged tool starts as a copy of the installed one, so that the ways that add files
// keep the files an earlier installation left.
std::expected<void, std::string> stage_previous(const Staging& staging, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(staging.root, ec);
  if (ec) return std::unexpected(ec.message());
  // With no installed folder (or when the test fails) the staged tool starts empty; the callers
  // create or fill "tool" themselves.
  if (!fs::is_directory(target, ec)) return {};
  auto copied = skills::copy_dir_recursive(target, staging.tool());
  if (!copied) return std::unexpected(copied.error().text());
  return {};
}

Result install_from_folder(const fs::path& tools_dir, const std::string& source) {
  // The manifest is read from the source and its name checked before anything is copied, because
  // the name decides the target folder.
  auto manifest = load_user_tool_manifest(source);
  if (!manifest) return std::unexpected(fail("Failed to load manifest.json: " + manifest.error()));
  if (auto named = validate_user_tool_name(manifest->name); !named) {
    return std::unexpected(fail(named.error()));
  }
  const fs::path target = user_tool_folder(manifest->name);
  Staging staging(tools_dir);
  if (auto staged = stage_previous(staging, target); !staged) {
    return std::unexpected(fail("Failed to copy tool files: " + staged.error()));
  }
  // The source is copied over the staged copy of the current installation, so files that only the
  // old installation had are kept.
  if (auto copied = skills::copy_dir_recursive(source, staging.tool()); !copied) {
    return std::unexpected(fail("Failed to copy tool files: " + copied.error().text()));
  }
  if (auto moved = commit_tool(staging, target); !moved) {
    return std::unexpected(fail("Failed to copy tool files: " + moved.error()));
  }
  log::info(kUserToolCommandsTarget,
            "Installed user tool '" + manifest->name + "' from local path: " + source);
  return user_tool_info(*manifest, false);
}

Result install_from_manifest(const fs::path& tools_dir, const std::string& body) {
  // The invalid-UTF-8 replacement is done once, and the same cleaned text is both parsed and
  // written to disk.
  const std::string text = utf8::to_valid(body);
  auto manifest = vv::json::from_text<UserToolManifest>(text);
  if (!manifest) {
    return std::unexpected(fail("Invalid manifest.json: " + manifest.error().to_string()));
  }
  if (auto named = validate_user_tool_name(manifest->name); !named) {
    return std::unexpected(fail(named.error()));
  }
  const fs::path target = user_tool_folder(manifest->name);
  Staging staging(tools_dir);
  if (auto staged = stage_previous(staging, target); !staged) {
    return std::unexpected(fail("Failed to create tool dir: " + staged.error()));
  }
  std::error_code ec;
  // Needed when there was no earlier installation, since `stage_previous` creates only the staging
  // root.
  fs::create_directories(staging.tool(), ec);
  if (ec) return std::unexpected(fail("Failed to create tool dir: " + ec.message()));
  {
    std::ofstream out(staging.tool() / "manifest.json", std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out)
      return std::unexpected(
          fail("Failed to write manifest: " + std::string(std::strerror(errno))));
  }
  if (auto moved = commit_tool(staging, target); !moved) {
    return std::unexpected(fail("Failed to write manifest: " + moved.error()));
  }
  log::info(kUserToolCommandsTarget,
            "Installed user tool '" + manifest->name + "' from manifest URL");
  return user_tool_info(*manifest, false);
}

std::expected<UserToolInfo, std::string> extract_user_tool_zip(const fs::path& tools_dir,
                                                               const std::string& bytes) {
  // The archive is fully checked before any staging folder exists, so a refused zip leaves nothing
  // behind.
  auto plan = skills::validate_skill_zip(bytes, kToolZipRule);
  if (!plan) return std::unexpected(plan.error().text());
  Staging staging(tools_dir);
  std::error_code ec;
  fs::create_directories(staging.tool(), ec);
  if (ec) return std::unexpected(ec.message());
  auto manifest_text = skills::unpack_skill_zip(bytes, *plan, staging.tool(), kToolZipRule);
  if (!manifest_text) return std::unexpected(manifest_text.error().text());
  auto manifest = vv::json::from_text<UserToolManifest>(utf8::to_valid(*manifest_text));
  if (!manifest) {
    return std::unexpected("Invalid manifest.json in zip: " + manifest.error().to_string());
  }
  // The name is only known after unpacking, so it is checked then; the Staging destructor removes
  // the unpacked files if it fails.
  if (auto named = validate_user_tool_name(manifest->name); !named) {
    return std::unexpected(named.error());
  }
  // A re-installed zip tool replaces its folder whole.
  if (auto moved = commit_tool(staging, user_tool_folder(manifest->name)); !moved) {
    return std::unexpected(moved.error());
  }
  log::info(kUserToolCommandsTarget, "Extracted user tool '" + manifest->name + "' from zip");
  return user_tool_info(*manifest, false);
}

}  // namespace

async::Task<Result> install_user_tool(std::shared_ptr<net::HttpClient> http, std::string source) {
  const fs::path tools_dir = user_tools_dir();
  if (!platform::ensure_private_dir(tools_dir)) {
    co_return std::unexpected(
        fail("Failed to create user-tools dir: " + std::string(std::strerror(errno))));
  }
  if (!source.starts_with("http://") && !source.starts_with("https://")) {
    std::error_code ec;
    if (source.empty() || !fs::is_directory(source, ec)) {
      co_return std::unexpected(fail("'" + source + "' is not a directory"));
    }
    auto copying = async::run_blocking([&] { return install_from_folder(tools_dir, source); });
    auto installed = co_await std::move(copying);
    co_return installed;
  }
  // The address is refused before any request is sent; `guarded_get` then checks the hops it
  // follows.
  if (!net::is_public_url(source)) {
    co_return std::unexpected(fail("Blocked URL: '" + source + "' targets a private address"));
  }
  const bool zip = source.ends_with(".zip");
  auto fetching = skills::guarded_get(*http, source, kDownloadLimit,
                                      zip ? skills::kMaxSkillZipBytes : skills::kMaxManifestBytes);
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    using Kind = skills::DownloadFailure::Kind;
    switch (fetched.error().kind) {
      case Kind::kBlocked:
        co_return std::unexpected(
            fail("Blocked URL: '" + fetched.error().url + "' targets a private address"));
      case Kind::kTooLarge:
        co_return std::unexpected(
            fail("Read error: the response is larger than " +
                 std::to_string(zip ? skills::kMaxSkillZipBytes : skills::kMaxManifestBytes) +
                 " bytes"));
      case Kind::kTransport:
        // Transport failures use the general "Download error" text below.
        break;
    }
    co_return std::unexpected(fail("Download error: " + fetched.error().text));
  }
  // The body is moved into a local so the blocking lambda can reference it while the coroutine
  // waits.
  std::string body = std::move(fetched->body);
  if (!zip) {
    auto writing = async::run_blocking([&] { return install_from_manifest(tools_dir, body); });
    auto installed = co_await std::move(writing);
    co_return installed;
  }
  auto extracting = async::run_blocking([&] { return extract_user_tool_zip(tools_dir, body); });
  auto extracted = co_await std::move(extracting);
  // The zip path returns plain strings, so its errors get the "Zip extraction failed" prefix here.
  if (!extracted) co_return std::unexpected(fail("Zip extraction failed: " + extracted.error()));
  co_return std::move(*extracted);
}

}  // namespace vv::tools
