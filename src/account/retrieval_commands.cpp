/*
 * Carries out the three asset retrieval commands on top of download_marketing_asset and
 * cache_marketing_asset. The inline preview collects the download into a shared buffer through an
 * AssetSink capped by inline_preview_limit, then turns the buffer into a base64 data URL. The save
 * checks the target path and opens an atomic writer beside it off the task. It then streams the
 * download into that writer and commits over the target only after a successful download.
 * Preparing an asset for a chat passes the request straight to the cache.
 */
#include "account/retrieval_commands.hpp"

#include <sodium.h>

#include <algorithm>
#include <system_error>

#include "account/transfer.hpp"
#include "platform/atomic_file.hpp"
#include "util/utf8.hpp"

namespace vv::account {
namespace fs = std::filesystem;
namespace {

// sodium_base64_encoded_len counts the terminating NUL, so the buffer is cut back to the written
// length. An empty input returns before libsodium is called.
std::string base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The checked target of a save, or the refusal.
[[nodiscard]] std::expected<fs::path, AccountError> save_target(std::string_view raw) {
  // Invalid UTF-8 is replaced before trimming. The path is refused if the trimmed text is empty,
  // is relative, or has a last component that is empty, ".", "..", or white space only. So "/tmp/"
  // and "/a/.." are rejected, while "/a/b.png" passes.
  const std::string valid = utf8::to_valid(raw);
  const std::string trimmed(utf8::trim_white_space(valid));
  if (trimmed.empty()) return std::unexpected(account_error("保存路径不能为空"));
  fs::path path(trimmed);
  if (!path.is_absolute()) return std::unexpected(account_error("保存路径必须是绝对路径"));
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name) ||
      utf8::trim_white_space(name).empty()) {
    return std::unexpected(account_error("保存路径必须包含文件名"));
  }
  return path;
}

}  // namespace

uint64_t inline_preview_limit(std::optional<uint64_t> max_bytes) {
  // A request of 1000 bytes is raised to 131072, one of 100000000 is lowered to 41943040, and no
  // value gives 12582912.
  return max_bytes ? std::clamp<uint64_t>(*max_bytes, 131072, 41943040) : 12582912;
}

async::Task<std::expected<MarketingAssetDataUrl, AccountError>> marketing_asset_data_url(
    std::shared_ptr<AccountState> account, MarketingAssetDataUrlRequest request) {
  const uint64_t limit = inline_preview_limit(request.max_bytes);
  // Reading stops at the limit; the pieces are appended on the client's thread while this
  // task waits.
  auto bytes = std::make_shared<std::string>();
  AssetSink sink;
  // The buffer is shared with the sink, so it outlives the moved sink and can still be read after
  // the download finishes. Each piece is accepted by returning no error.
  sink.write = [bytes](std::string_view piece) -> std::optional<std::string> {
    bytes->append(piece);
    return std::nullopt;
  };
  sink.max_bytes = limit;
  sink.too_large = [limit](uint64_t size) {
    return "素材过大，无法内联预览（" + std::to_string(size) + " bytes > " + std::to_string(limit) +
           " bytes）。请使用“打开文件”。";
  };
  auto downloading =
      download_marketing_asset(*account, request.asset_id, request.file_name, std::move(sink));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  MarketingAssetDataUrl out;
  out.asset_id = request.asset_id;
  out.file_name = downloaded->file_name;
  out.media_type = downloaded->media_type;
  // An empty download still yields a data URL, with nothing after "base64,".
  out.data_url = "data:" + downloaded->media_type + ";base64," + base64(*bytes);
  out.byte_size = bytes->size();
  co_return out;
}

async::Task<std::expected<CachedMarketingAsset, AccountError>> marketing_save_asset(
    std::shared_ptr<AccountState> account, MarketingSaveAssetRequest request) {
  auto target = save_target(request.target_path);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const fs::path path = *target;
  // Creating the directory and opening the temporary file block, so they run off the task. The
  // lambda captures by reference, which holds because the task waits for it.
  auto opened = co_await async::run_blocking(
      [&]() -> std::expected<platform::AtomicFileWriter, AccountError> {
        std::error_code ec;
        const fs::path parent = path.parent_path();
        if (!parent.empty()) {
          fs::create_directories(parent, ec);
          if (ec) return std::unexpected(account_error("无法创建保存目录：" + ec.message()));
        }
        // The writer is created in the target's own directory, and commit later places it at the
        // target path.
        auto file = platform::AtomicFileWriter::create(parent, 0644);
        if (!file) {
          return std::unexpected(account_error("无法保存创作成品：" + file.error().text()));
        }
        return std::move(*file);
      });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto file = std::make_shared<platform::AtomicFileWriter>(std::move(*opened));
  AssetSink sink = file_asset_sink(file, "无法保存创作成品：");
  auto downloading =
      download_marketing_asset(*account, request.asset_id, request.file_name, std::move(sink));
  auto downloaded = co_await std::move(downloading);
  // A rename over the target: a link there is replaced, never followed, and a failed save
  // leaves the old file as it was.
  auto placed = co_await async::run_blocking([&]() -> std::expected<void, AccountError> {
    // On a failed download the writer is released without a commit, so the target is never
    // touched. The writer is reset in both branches, here on the blocking side.
    if (!downloaded) {
      file.reset();
      return std::unexpected(std::move(downloaded.error()));
    }
    auto committed = file->commit(path);
    file.reset();
    if (!committed) {
      return std::unexpected(account_error("无法保存创作成品：" + committed.error().text()));
    }
    return {};
  });
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  CachedMarketingAsset out;
  out.asset_id = request.asset_id;
  out.file_name = downloaded->file_name;
  out.media_type = downloaded->media_type;
  out.local_path = path.string();
  out.source_url = downloaded->source_url;
  // The size is the one the download reports, not one measured from the written file.
  out.byte_size = downloaded->byte_size;
  co_return out;
}

async::Task<std::expected<CachedMarketingAsset, AccountError>> marketing_prepare_asset_for_chat(
    std::shared_ptr<AccountState> account, MarketingPrepareAssetRequest request) {
  co_return co_await cache_marketing_asset(*account, request.asset_id, request.file_name,
                                           request.workspace_root);
}

}  // namespace vv::account
