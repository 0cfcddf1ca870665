/*
 * Keeps preview grants in memory and makes them: a grant maps a random 32-hex id to a canonical
 * root folder, optionally a single file, and the page it was made for. create_preview_grant
 * canonicalizes the page, picks the workspace or the page's folder as root, stores the grant
 * through insert and answers the URL that handle_preview_request later resolves through find.
 * Expiry is measured on the store's steady clock at each insert and find.
 */
#include "chat/preview_grants.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::chat {

namespace fs = std::filesystem;

PreviewGrantStore::PreviewGrantStore(std::shared_ptr<platform::Clock> clock)
    : clock_(std::move(clock)), origin_("http://" + std::string(kPreviewHost)) {}

void PreviewGrantStore::set_origin(std::string origin) {
  std::lock_guard lock(mutex_);
  origin_ = std::move(origin);
}

std::string PreviewGrantStore::origin() const {
  std::lock_guard lock(mutex_);
  return origin_;
}

void PreviewGrantStore::insert(const std::string& id, PreviewGrant grant) {
  // The time is read before locking, so the clock call never runs under the mutex, and the same
  // instant both prunes and stamps the new grant.
  const auto now = clock_->steady_now();
  std::lock_guard lock(mutex_);
  std::erase_if(grants_, [&](const auto& entry) {
    return now - entry.second.created >= kPreviewGrantLifetime;
  });
  if (grants_.size() >= kMaxPreviewGrants) {
    auto oldest = std::min_element(
        grants_.begin(), grants_.end(),
        [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    grants_.erase(oldest);
  }
  grant.created = now;
  grants_.insert_or_assign(id, std::move(grant));
}

std::optional<PreviewGrant> PreviewGrantStore::find(std::string_view id) const {
  const auto now = clock_->steady_now();
  std::lock_guard lock(mutex_);
  auto it = grants_.find(id);
  // An expired grant is answered as absent but stays in the map until the next insert prunes it.
  if (it == grants_.end() || now - it->second.created >= kPreviewGrantLifetime) {
    return std::nullopt;
  }
  return it->second;
}

std::size_t PreviewGrantStore::size() const {
  std::lock_guard lock(mutex_);
  return grants_.size();
}

PreviewGrantStore& preview_grants() {
  static PreviewGrantStore store(platform::system_clock());
  return store;
}

bool path_under(const fs::path& path, const fs::path& root) {
  // True when root's components match the leading components of path: /a/b is under /a/b and under
  // /a/b/c, but /a/bc is not, since "b" and "bc" differ as whole components.
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

bool lies_within(const fs::path& path, const fs::path& root) {
  if (!path_under(path, root)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) return false;
  return true;
}

std::expected<std::string, std::string> percent_decode_utf8(std::string_view text) {
  auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return std::unexpected("invalid percent-encoding: " + checked.error().message());
  std::string decoded = checked->decode();
  if (auto e = utf8::first_error(decoded)) {
    return std::unexpected("invalid utf-8 sequence from index " + std::to_string(e->valid_up_to));
  }
  return decoded;
}

ChatResult<std::string> create_preview_grant(PreviewGrantStore& store, const fs::path& file,
                                             std::string_view workspace, bool allow_network,
                                             bool allow_directory) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(file, ec);
  if (ec) return chat_fail("无法解析预览文件");
  const fs::path ws = fs::canonical(fs::path(workspace), ec);
  // An empty or unresolvable workspace makes every page count as outside.
  const bool inside = !ec && !workspace.empty() && lies_within(canonical, ws);
  fs::path root;
  if (inside) {
    root = ws;
  } else {
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical) {
      return chat_fail("无法确定预览资源目录");
    }
    root = canonical.parent_path();
  }
  if (!path_under(canonical, root)) return chat_fail("预览路径不在授权目录内");
  std::string relative;
  for (const auto& part : canonical.lexically_relative(root)) {
    if (!relative.empty()) relative += '/';
    // Example: with root /ws, the page /ws/docs/My Page.html gives docs/My%20Page.html.
    relative += boost::urls::encode(part.native(), boost::urls::unreserved_chars);
  }

  std::string id = new_uuid_v4();
  // Dropping the hyphens leaves the 32 hexadecimal digits the request handler requires as a grant
  // id.
  std::erase(id, '-');
  PreviewGrant grant;
  grant.root = root;
  // A page outside the workspace is confined to itself unless allow_directory; page is kept in
  // every case for the handler's hard-link check.
  if (!inside && !allow_directory) grant.file = canonical;
  grant.page = canonical;
  grant.allow_network = allow_network;
  store.insert(id, std::move(grant));
  return store.origin() + "/" + id + "/" + relative;
}

}  // namespace vv::chat
