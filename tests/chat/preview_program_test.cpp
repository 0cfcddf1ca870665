// Previews as a user reaches them: the built program opens an HTML artifact of a session
// through its command-line client, and real peers fetch the preview address it answers:
// curl (headers, ranges, refusals) and a headless Chromium that renders the page with its
// style sheet into a screenshot.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/browser_lookup.hpp"
#include "shell/support/child_process.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"
#include "support/wait.hpp"

namespace vv::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell_test::Child;

using test_support::write_file;

// The program `name` on this process's PATH (the name itself when none is found).
std::string on_path(const std::string& name) {
  // An unset PATH is read as empty, so the loop finds nothing and the bare name is returned.
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty entries are skipped, and the first directory holding an executable of that name wins.
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) {
      return (fs::path(dir) / name).string();
    }
  }
  return name;
}

// An HTTP answer as curl printed it with -i: status, headers in order, body.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the first header whose name matches exactly, case included. It returns an empty string
  // when none is present, so a missing header compares equal to "".
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

// Splits curl's -i output at the first blank line. The status is the three digits after the first
// space of the status line. Each later line is split at its first colon, with the value starting
// two characters on, past the colon and one space; a trailing \r is dropped and lines without a
// colon are skipped. With no blank line, the whole text is taken as the head and the body stays
// empty.
Answer parse_answer(const std::string& raw) {
  Answer out;
  const auto end = raw.find("\r\n\r\n");
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  out.status = std::stoi(line.substr(line.find(' ') + 1, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  if (end != std::string::npos) out.body = raw.substr(end + 4);
  return out;
}

// The pixels of a PNG as RGB triples.
std::vector<std::array<int, 3>> png_pixels(const fs::path& file) {
  // Uses libpng's simplified API: the version must be set before begin_read. Setting the format to
  // RGB afterwards makes finish_read convert the image to three bytes per pixel. If either step
  // fails the result is an empty vector, which the caller's size check rejects.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> buffer(PNG_IMAGE_SIZE(image));
  // A null background and a zero row stride ask for the packed layout, so the buffer holds width ×
  // height × 3 bytes in row order.
  if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) return {};
  std::vector<std::array<int, 3>> out;
  for (std::size_t i = 0; i + 2 < buffer.size(); i += 3) {
    out.push_back({buffer[i], buffer[i + 1], buffer[i + 2]});
  }
  return out;
}

// Two colours count as near when their channel differences sum to under 24. That allows small
// rendering differences while keeping the blue background and the red box far apart.
bool near(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) < 24;
}

class PreviewProgram : public ::testing::Test {
 protected:
  // Writes a small site, starts the built program with the profile's environment, and waits up to
  // 20 s until its command-line client gets an answer. It then creates a session, points it at ws_
  // and previews the page. It keeps the grant's page URL and base URL for the tests.
  void SetUp() override {
    write_file(ws_ / "site" / "index.html",
               "<!doctype html><html><head><link rel=\"stylesheet\" href=\"s.css\"></head>"
               "<body><div class=\"box\">Preview</div></body></html>");
    write_file(ws_ / "site" / "s.css",
               "body{margin:0;background:#2040c0}.box{width:200px;height:150px;"
               "background:#e03020;color:#ffffff}");
    // Sixteen bytes, 0–9 then a–f, so a 0-9 range is easy to tell apart from the whole file.
    write_file(ws_ / "site" / "ten.txt", "0123456789abcdef");
    env_ = profile_.env();
    instance_ = std::make_unique<Child>(std::vector<std::string>{shell_test::program_path()}, env_,
                                        profile_.root);
    ASSERT_TRUE(
        test_support::wait_until([&] { return call({"get_default_workspace"}).code == 0; }, 20s))
        << instance_->err();
    auto session = call({"create_session", R"({"title":"preview"})"});
    ASSERT_EQ(session.code, 0) << session.err;
    session_ = json::parse(session.out)["id"].get<std::string>();
    auto placed = call({"set_session_workspace",
                        json{{"sessionId", session_}, {"workspaceRoot", ws_.string()}}.dump()});
    ASSERT_EQ(placed.code, 0) << placed.err;
    auto preview = call(
        {"get_artifact_preview",
         json{{"sessionId", session_}, {"uri", "file://" + (ws_ / "site" / "index.html").string()}}
             .dump()});
    ASSERT_EQ(preview.code, 0) << preview.err;
    const auto answer = json::parse(preview.out);
    url_ = answer["preview_url"].get<std::string>();
    base_ = answer["preview_base_url"].get<std::string>();
  }
  // Stops the instance with SIGTERM and expects a clean exit within 20 s. The null check covers a
  // SetUp that failed before the instance was made.
  void TearDown() override {
    if (instance_) {
      instance_->signal(SIGTERM);
      EXPECT_EQ(instance_->wait_for(20s), 0);
    }
  }

  // Runs the program's call subcommand with the same environment and working directory as the
  // running instance.
  shell_test::RunResult call(std::vector<std::string> args) {
    args.insert(args.begin(), {shell_test::program_path(), "call"});
    return shell_test::run_to_end(std::move(args), env_, profile_.root, 60s);
  }

  // Runs curl silently except for errors, with headers in the output and a 30 s cap. A nonzero
  // exit fails the test, but the parsed answer is still returned.
  Answer curl(std::vector<std::string> args) {
    args.insert(args.begin(), {on_path("curl"), "-sS", "-i", "--max-time", "30"});
    auto r = shell_test::run_to_end(std::move(args), env_, profile_.root, 60s);
    EXPECT_EQ(r.code, 0) << r.err;
    return parse_answer(r.out);
  }

  test_support::TempProfile profile_;
  fs::path ws_ = fs::canonical(profile_.root) / "ws";
  std::vector<std::string> env_;
  std::unique_ptr<Child> instance_;
  std::string session_;
  std::string url_;
  std::string base_;
};

TEST_F(PreviewProgram, CurlSeesThePageItsRangesAndEveryRefusal) {
  // The running program's listener has a port, so its origin carries one, after the preview host
  // name.
  ASSERT_TRUE(url_.starts_with("http://velmora-preview.localhost:")) << url_;
  ASSERT_EQ(url_, base_ + "index.html");

  auto page = curl({url_});
  EXPECT_EQ(page.status, 200);
  std::vector<std::string> names;
  for (const auto& [k, v] : page.headers) names.push_back(k);
  // The first eight header names are the preview's own, in a fixed order; headers after them are
  // not pinned.
  ASSERT_GE(names.size(), 8u);
  EXPECT_EQ(
      std::vector<std::string>(names.begin(), names.begin() + 8),
      (std::vector<std::string>{"Content-Type", "Content-Security-Policy", "X-Content-Type-Options",
                                "Referrer-Policy", "Access-Control-Allow-Origin",
                                "Access-Control-Allow-Methods", "Cache-Control", "Accept-Ranges"}));
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'none'; script-src 'none'; style-src 'self' 'unsafe-inline'; img-src "
            "'self' data:; font-src 'self' data:; media-src 'self' data:; connect-src 'none'; "
            "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; sandbox");
  EXPECT_TRUE(page.body.find("class=\"box\"") != std::string::npos);

  // A 10-byte range of the 16-byte file returns 206, and Content-Range gives the inclusive span
  // and the total.
  auto range = curl({"-H", "Range: bytes=0-9", base_ + "ten.txt"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.header("Content-Range"), "bytes 0-9/16");
  EXPECT_EQ(range.body, "0123456789");

  // --path-as-is stops curl from collapsing x/.. itself, so the dot segment reaches the server and
  // is refused there.
  auto dots = curl({"--path-as-is", base_ + "x/../s.css"});
  EXPECT_EQ(dots.status, 403);
  EXPECT_EQ(dots.body, "Invalid preview resource path");

  auto post = curl({"-X", "POST", url_});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Read-only preview");

  // Position 7 skips the scheme and its slashes, so the first slash after it ends the host and
  // port.
  const std::string origin = url_.substr(0, url_.find('/', 7));
  // Thirty-two zeros form a well-formed grant id that no grant has, and it is answered like an
  // expired grant.
  auto unknown = curl({origin + "/" + std::string(32, '0') + "/site/index.html"});
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.body, "Preview expired; reopen the artifact");

  // Nothing of the bridge lives here: its socket path is just a path without a grant.
  auto socket_path =
      curl({"-H", "Upgrade: websocket", "-H", "Connection: Upgrade", origin + "/ws"});
  EXPECT_EQ(socket_path.status, 403);
  EXPECT_EQ(socket_path.body, "Missing preview grant");

  // The preview listener answers only for its own host name: no other name reaches it.
  const std::string port = origin.substr(origin.rfind(':') + 1);
  // The same grant path sent to the loopback address by number is refused, so the request must
  // name the preview host.
  auto by_address = curl({"http://127.0.0.1:" + port + url_.substr(origin.size())});
  EXPECT_EQ(by_address.status, 403);
  EXPECT_EQ(by_address.body, "Invalid preview host");
}

TEST_F(PreviewProgram, ChromiumRendersThePageWithItsStyleSheet) {
  // The browser must be installed; the assertion message names the install script.
  const auto browser = platform::find_browser_executable();
  ASSERT_TRUE(browser) << "no Chromium: install it with scripts/install-deps.sh";
  const auto shot = profile_.root / "shot.png";
  // Takes a 400×300 headless screenshot of the page URL. It uses a fresh user data directory under
  // the temporary profile.
  auto r = shell_test::run_to_end(
      {browser->path.string(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + (profile_.root / "chromium").string(), "--screenshot=" + shot.string(),
       "--window-size=400,300", url_},
      env_, profile_.root, 100s);
  ASSERT_EQ(r.code, 0) << r.err;
  const auto pixels = png_pixels(shot);
  // Expects 120000 pixels, one per window pixel; a decode failure gives an empty vector and fails
  // here.
  ASSERT_EQ(pixels.size(), 400u * 300u);
  const std::array<int, 3> body{0x20, 0x40, 0xc0};
  const std::array<int, 3> box{0xe0, 0x30, 0x20};
  std::size_t body_pixels = 0, box_pixels = 0;
  for (const auto& p : pixels) {
    body_pixels += near(p, body);
    box_pixels += near(p, box);
  }
  // Both colours come from the style sheet alone: it was served and applied.
  EXPECT_GT(body_pixels, 10000u);
  EXPECT_GT(box_pixels, 10000u);
}

}  // namespace
}  // namespace vv::chat
