// Files the agent shares during a phone task: requests written by a stand-in for the MCP host
// (a Python child process), read by the server in name order, registered, recorded and
// streamed to the fake relay, and answered through a published response file.
#include "mobile_bridge/file_share.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "attachment_files.hpp"
#include "chat/chat_fixture.hpp"
#include "mobile_bridge/attachment_registry.hpp"
#include "platform/process.hpp"
#include "relay_fixture.hpp"
#include "support/spawn_future.hpp"
#include "support/test_files.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::mobile_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::read_file;
using test_support::write_file;
using testing::kDesk;
using testing::kToken;
using testing::random_bytes;

// The task id and lease go into every server and reach the relay in the registration path and
// body.
constexpr const char* kTask = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
constexpr const char* kLease = "lease-7f3e";
// The last part of the request folder's path; the first test checks that it never appears in the
// log.
constexpr const char* kCapability = "Cp9xQ2mL7nR4tY8wZ1cF6hJ0sD5gA-_eUiOoPq12Kv3";
// Request ids: A sorts before B.
constexpr const char* kA = "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kB = "2c3d4e5f-6071-4b8c-9d0e-1f2a3b4c5d6e";

// The object form of a request. The tests also send the two-element array form and broken texts.
std::string request_text(const std::string& path, const std::string& name) {
  return json{{"path", path}, {"displayName", name}}.dump();
}

// A request id that sorts by its number.
std::string id_of(int n) {
  // Zero-padded eight-digit hex keeps text order equal to number order. For example, 9 gives
  // 00000009, 10 gives 0000000a, and 99 gives 00000063, which sorts after every case id.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08x-0000-4000-8000-000000000000", n);
  return buffer;
}

// Each test pairs, creates the workspace and an owner-only request folder, and counts
// mobile_bridge_updated events. The server runs as a coroutine on the test runtime and pauses on
// the manual clock between scans.
class FileShare : public testing::WithRelay<chat::testing::ChatTest> {
 protected:
  void SetUp() override {
    pair();
    ws_ = fs::canonical(profile_.root) / "ws";
    fs::create_directories(ws_);
    fs::create_directories(folder_);
    // owner_all is mode 0700, so only the owner can enter the folder.
    fs::permissions(folder_, fs::perms::owner_all);
    // Under the mutex, the listener notes whether a response file for A or B already existed when
    // the update fired, since the event must come before the answer.
    shell_->bus().listen([this](const shell::BusEvent& e) {
      if (e.name != "mobile_bridge_updated") return;
      std::lock_guard lock(seen_mutex_);
      // What the requester could read at the moment the front end was told.
      for (const char* id : {kA, kB}) {
        if (fs::exists(folder_ / (std::string(id) + ".response.json")))
          answered_before_event_ = true;
      }
      ++updates_;
    });
  }
  ~FileShare() override {
    // A test that started a server must see it stopped before the fixture goes, as the server was
    // built from the fixture's account, state and folder.
    if (done_.valid()) stop_server();
  }

  // The MCP host's side: writes the requests (id -> content), each through a temporary file
  // and a rename, in the order given.
  void write_requests(const std::vector<std::pair<std::string, std::string>>& requests) {
    // The JSON text is built by hand so the ids keep the order given; an nlohmann::json object
    // would sort its keys. Each value is a JSON string holding the request text.
    std::string text = "{";
    for (const auto& [id, content] : requests) {
      if (text.size() > 1) text += ",";
      text += json(id).dump() + ":" + json(content).dump();
    }
    text += "}";
    platform::ProcessCommand python{
        .program = "/usr/bin/python3",
        .args = {vv::test_support::test_data_dir() + "/mobile_bridge/share_requester.py",
                 folder_.string()},
        .env = {{"PYTHONPATH", std::nullopt}, {"PYTHONHOME", std::nullopt}},
        .cwd = std::nullopt};
    // Runs the helper script to completion on the test runtime with the text. A failed launch or a
    // non-zero exit fails the test with its message or its stderr.
    auto ran = async::block_on(runtime_, platform::run_to_completion(runtime_, python, text));
    ASSERT_TRUE(ran) << ran.error().message();
    ASSERT_TRUE(ran->status.success()) << ran->stderr_text;
  }

  FileShareServer server(bool allow_outside = false) {
    // Every server shares stop_ with the fixture, so stop_server and the tests can end it by
    // setting the flag.
    return FileShareServer{account_, state_,       data_dir_,     folder_, kTask,
                           kLease,   ws_.string(), allow_outside, stop_};
  }
  void start(bool allow_outside = false) {
    // The coroutine takes the server by value, so it lives in the coroutine frame and not in a
    // temporary that ends with this statement. done_ becomes ready once serving returns.
    done_ = test_support::spawn_future(runtime_, [](FileShareServer s) -> async::Task<bool> {
      co_await serve_file_share_requests(std::move(s));
      co_return true;
    }(server(allow_outside)));
  }
  // Sets the stop flag and wakes the server until it has ended.
  void stop_server() {
    stop_->store(true);
    // The clock is advanced in 200 ms steps until done_ is ready, so a server paused between scans
    // wakes up and sees the flag.
    test_support::drive_clock(*loop_clock_, done_, {.step = 200ms});
  }
  // The next scan of a server that found nothing.
  void rescan() {
    // Waits until the server is paused, then moves the clock by the 200 ms these tests use between
    // scans.
    ASSERT_TRUE(loop_clock_->wait_for_sleepers(1));
    loop_clock_->advance(200ms);
  }
  bool server_ended(std::chrono::milliseconds limit = 10s) {
    return done_.wait_for(limit) == std::future_status::ready;
  }

  fs::path response_file(const std::string& id) { return folder_ / (id + ".response.json"); }
  json response(const std::string& id) {
    const fs::path file = response_file(id);
    // A file that never appears yields the string "no response", and one that does not parse
    // yields a discarded value, so a failed comparison prints something readable.
    if (!test_support::wait_until([&] { return fs::exists(file); })) return "no response";
    return json::parse(read_file(file), nullptr, false);
  }
  std::vector<std::string> folder_names() {
    std::vector<std::string> out;
    // Sorted so that comparisons do not depend on directory order.
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string workspace_file(const std::string& name, const std::string& bytes) {
    write_file(ws_ / name, bytes);
    return (ws_ / name).string();
  }
  int updates() {
    std::lock_guard lock(seen_mutex_);
    return updates_;
  }

  fs::path ws_;
  // The capability names the folder inside the data directory's request area, and the server is
  // given this folder to scan.
  fs::path folder_ = data_dir_ / "mobile_share_requests" / kCapability;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::future<bool> done_;
  std::mutex seen_mutex_;
  // Set by the listener if an answer was readable when an update fired; checked after the answers
  // are in.
  bool answered_before_event_ = false;
  int updates_ = 0;
};

TEST_F(FileShare, AnswersARequestAndStreamsTheFileToTheRelay) {
  // 100003 bytes, so the size and Content-Length show the exact count. The blanks around the
  // display name are trimmed in the answer.
  const std::string bytes = random_bytes(100'003);
  const std::string path = workspace_file("report.pdf", bytes);
  write_requests({{kA, request_text(path, "  report.pdf ")}});
  start();

  const json answer = response(kA);
  ASSERT_TRUE(answer.contains("attachmentId")) << answer.dump();
  const std::string id = answer["attachmentId"];
  // The answer gives the relay's id, the trimmed name, the byte count and a PDF type.
  EXPECT_EQ(answer, (json{{"attachmentId", id},
                          {"mimeType", "application/pdf"},
                          {"name", "report.pdf"},
                          {"size", 100'003}}));
  // Published whole: the processing file is gone, no reply file is left, only the owner reads.
  const std::vector<std::string> answered{std::string(kA) + ".response.json"};
  // Waits until the processing file has gone, then checks the listing once more so that no file
  // turns up late.
  EXPECT_TRUE(test_support::wait_until([&] { return folder_names() == answered; }));
  EXPECT_EQ(folder_names(), answered);
  struct stat st {};
  ASSERT_EQ(::stat(response_file(kA).c_str(), &st), 0);
  // Permission bits 0600: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto registrations = relay_.attachment_registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].task_id, kTask);
  const std::string digest = testing::sha256sum_of(path);
  // The registration carries the lease token and the hash of the file as written.
  EXPECT_EQ(registrations[0].body, (json{{"leaseToken", kLease},
                                         {"mimeType", "application/pdf"},
                                         {"name", "report.pdf"},
                                         {"sha256", digest},
                                         {"size", 100'003}}));

  // The relay received exactly the file's bytes, announced by length, with the relay headers.
  const auto uploads = relay_.attachment_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const FakeRequest& put = uploads[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/api/mobile/attachments/" + id + "/relay");
  write_file(profile_.root / "received.bin", put.body);
  EXPECT_EQ(testing::sha256sum_of(profile_.root / "received.bin"), digest);
  // A length header with no Transfer-Encoding means the body goes out with a declared size, not in
  // chunks.
  EXPECT_EQ(put.header("Content-Length"), "100003");
  EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(put.header("Transfer-Encoding"));
  EXPECT_EQ(put.header("X-Velmora-Device-Id"), kDesk);
  EXPECT_EQ(put.header("X-Velmora-Device-Kind"), "desktop");
  EXPECT_EQ(put.header("X-Velmora-Device-Token"), kToken);
  const auto posts = relay_.requests_to("POST", std::string("/tasks/") + kTask + "/attachments");
  ASSERT_EQ(posts.size(), 1u);
  // The upload and the registration go out with the same User-Agent.
  EXPECT_EQ(put.header("User-Agent"), posts[0].header("User-Agent"));

  // The local record, under the relay's id, describes the file.
  auto record = load_prepared_attachment(data_dir_, id);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->path, path);
  EXPECT_EQ(record->name, "report.pdf");
  EXPECT_EQ(record->sha256, digest);

  // The front end was told before the answer was there to read.
  EXPECT_EQ(updates(), 1);
  EXPECT_FALSE(answered_before_event_);
  EXPECT_TRUE(relay_.revoked_attachments().empty());
  // The capability token (the folder's name) is never logged.
  for (const auto& e : log_->at_least(log::Level::kTrace)) {
    EXPECT_EQ(e.message.find(kCapability), std::string::npos) << e.message;
  }
}

TEST_F(FileShare, TakesRequestsOneAtATimeInNameOrder) {
  const std::string a = workspace_file("a.txt", "first");
  const std::string b = workspace_file("b.png", "second");
  std::mutex seen;
  std::vector<bool> b_still_waiting;
  std::vector<std::string> names;
  // For each registration, the handler records the name and whether B's request file is still
  // there, then returns a fresh UUID as the attachment id.
  relay_.script("POST", std::string("/tasks/") + kTask + "/attachments", [&](const FakeRequest& r) {
    std::lock_guard lock(seen);
    names.push_back(json::parse(r.body).value("name", ""));
    b_still_waiting.push_back(fs::exists(folder_ / (std::string(kB) + ".request.json")));
    return FakeResponse::json(200, json{{"attachment", {{"id", new_uuid_v4()}}}}.dump());
  });
  // Two files whose names are not request ids; the rescans below must leave both as they are.
  write_file(folder_ / "notes.request.json", request_text(a, "a.txt"));
  write_file(folder_ / "readme.txt", "not a request");
  // B in the array form, written first: the name decides, not the age.
  write_requests({{kB, json::array({b, "b.png"}).dump()}, {kA, request_text(a, "a.txt")}});
  start();

  EXPECT_EQ(response(kA).value("name", ""), "a.txt");
  EXPECT_EQ(response(kB).value("name", ""), "b.png");
  std::lock_guard lock(seen);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.png"}));
  // When A is registered, B's request is still untaken. By B's registration it has already been
  // moved, so requests are taken one at a time.
  EXPECT_EQ(b_still_waiting, (std::vector<bool>{true, false}));
  // Names that are no request id are never touched.
  rescan();
  rescan();
  EXPECT_EQ(read_file(folder_ / "notes.request.json"), request_text(a, "a.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "readme.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "notes.processing.json"));
  // Two updates, one per shared file; the rescans add none.
  EXPECT_EQ(updates(), 2);
}

TEST_F(FileShare, AnswersRequestsThatBreakTheRules) {
  const std::string missing = (ws_ / "missing.txt").string();
  const std::string ok_shape = request_text(missing, "ok.txt");
  struct Case {
    std::string content;
    std::string error;
  };
  // ok_shape plus this padding is exactly 8192 bytes and is accepted. One more space makes 8193
  // and is refused as too large.
  const std::string pad_to_8192 = std::string(8192 - ok_shape.size(), ' ');
  // The shape rules come first: an unknown or duplicate key, a missing field, an array of the
  // wrong length, a number as path, trailing text and empty input. Then come paths, including one
  // of 4097 characters, and display names, where 121 characters is too many.
  const std::vector<Case> cases = {
      {R"({"path":"/a","displayName":"a","extra":1})", "Invalid file share request"},
      {R"({"path":"/a","path":"/b","displayName":"a"})", "Invalid file share request"},
      {R"({"path":"/a"})", "Invalid file share request"},
      {R"(["/a"])", "Invalid file share request"},
      {R"(["/a","a","b"])", "Invalid file share request"},
      {R"({"path":7,"displayName":"a"})", "Invalid file share request"},
      {R"({"path":"/a","displayName":"a"} x)", "Invalid file share request"},
      {"", "Invalid file share request"},
      {request_text("docs/report.pdf", "report.pdf"), "File share path must be absolute"},
      {request_text("/" + std::string(4096, 'p'), "a"), "File share path must be absolute"},
      {request_text("/a", std::string(121, 'n')), "Invalid file share display name"},
      {request_text("/a", "a:b"), "Invalid file share display name"},
      {request_text("/a", "   "), "Invalid file share display name"},
      {request_text("/a", "a\tb"), "Invalid file share display name"},
      {ok_shape + pad_to_8192 + " ", "File share request is too large"},
      // Read whole, white space around the value, and a name of 120 characters in blanks: the
      // rules pass, and the missing file is what fails.
      {ok_shape + pad_to_8192, "File not found"},
      {" \t\r\n" + request_text(missing, " " + std::string(120, 'n') + " ") + "\n",
       "File not found"},
      {request_text(missing, "报告 ✓.txt"), "File not found"},
  };
  // Request i gets id_of(i), so the server answers the cases in the order listed.
  std::vector<std::pair<std::string, std::string>> requests;
  for (std::size_t i = 0; i < cases.size(); ++i)
    requests.emplace_back(id_of(int(i)), cases[i].content);
  write_requests(requests);
  // Written by hand: text that is not UTF-8.
  write_file(folder_ / (id_of(99) + ".request.json"),
             std::string(R"({"path":"/a","displayName":"a)") + "\xff\"}");
  start();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].content.substr(0, 60));
    // Each answer holds only its case's error text.
    EXPECT_EQ(response(id_of(int(i))), json({{"error", cases[i].error}}));
    // Removed once the answer is out.
    EXPECT_TRUE(test_support::wait_until(
        [&] { return !fs::exists(folder_ / (id_of(int(i)) + ".processing.json")); }));
  }
  // The id 99 request sorts last and is refused as a whole, like the malformed shapes.
  EXPECT_EQ(response(id_of(99)), json({{"error", "Invalid file share request"}}));
  // No request reached the relay, so every rule is checked before registration.
  EXPECT_TRUE(relay_.requests_to("POST", std::string("/tasks/") + kTask + "/attachments").empty());
}

TEST_F(FileShare, AFileOutsideTheWorkspaceNeedsTheSetting) {
  fs::create_directories(profile_.root / "ws-other");
  write_file(profile_.root / "ws-other" / "plan.md", "plan");
  const std::string outside = (fs::canonical(profile_.root) / "ws-other" / "plan.md").string();

  write_requests({{kA, request_text(outside, "plan.md")}});
  // Without the setting, the resolved path outside ws_ is refused and nothing is registered.
  start(false);
  EXPECT_EQ(response(kA), json({{"error", "File is outside the authorized workspace"}}));
  EXPECT_TRUE(relay_.attachment_registrations().empty());
  stop_server();

  *stop_ = false;
  // The flag is reset before the second server starts, and B is a new id because A is already
  // answered.
  write_requests({{kB, request_text(outside, "plan.md")}});
  start(true);
  // With the setting on, the same file is shared, and plan.md goes out as text/plain.
  EXPECT_EQ(response(kB).value("mimeType", ""), "text/plain");
  EXPECT_EQ(relay_.attachment_registrations().size(), 1u);
}

TEST_F(FileShare, ARegistrationTheRelayRefusesOrAnswersOddlyKeepsNoRecord) {
  const std::string path = workspace_file("a.txt", "bytes");
  struct Case {
    std::function<void()> arrange;
    std::string error;
  };
  const std::string registration = std::string("/tasks/") + kTask + "/attachments";
  // The cases are three malformed relay answers (text that is not a UUID, a braced UUID with a
  // trailing character, and a number) and one HTTP 500. Each is answered with its own error.
  const std::vector<Case> cases = {
      {[&] { relay_.queue_attachment_id("not-a-uuid"); },
       "Coordinator returned an invalid attachment ID"},
      {[&] { relay_.queue_attachment_id("{" + new_uuid_v4() + "}x"); },
       "Coordinator returned an invalid attachment ID"},
      {[&] {
         relay_.script("POST", registration, FakeResponse::json(200, R"({"attachment":{"id":7}})"));
       },
       "Coordinator returned an invalid attachment ID"},
      {[&] { relay_.script("POST", registration, FakeResponse::text(500, "down")); },
       "Bridge HTTP 500 Internal Server Error: down"},
  };
  // One server serves all four cases, and each request is picked up by the scan that rescan
  // triggers.
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].error);
    // Drops the previous case's script so its answer cannot carry into this case.
    relay_.unscript("POST", registration);
    cases[i].arrange();
    write_requests({{id_of(int(i)), request_text(path, "a.txt")}});
    rescan();
    EXPECT_EQ(response(id_of(int(i))), json({{"error", cases[i].error}}));
  }
  // The registry folder is absent or empty, so no refused registration left a record.
  EXPECT_FALSE(fs::exists(data_dir_ / "mobile_attachments") &&
               !fs::is_empty(data_dir_ / "mobile_attachments"));
  EXPECT_TRUE(relay_.attachment_uploads().empty());
  EXPECT_TRUE(relay_.revoked_attachments().empty());
  // A share that failed fires no update.
  EXPECT_EQ(updates(), 0);
}

TEST_F(FileShare, AFailedUploadRevokesTheRegistration) {
  const std::string path = workspace_file("big.bin", random_bytes(20'000));
  std::string body;
  // ж takes two bytes in UTF-8 and x takes one.
  for (int i = 0; i < 500; ++i) body += i % 2 ? "ж" : "x";  // 500 characters, 750 bytes
  relay_.answer_uploads(test_support::reply(413, body));
  write_requests({{kA, request_text(path, "big.bin")}});
  start();

  const json answer = response(kA);
  // The prefix is 41 characters. With the body cut to 200 characters that makes 241, which the
  // second cut brings down to 240.
  const std::string full =
      "Relay upload HTTP 413 Payload Too Large: " + std::string(utf8::take_scalars(body, 200));
  EXPECT_EQ(answer, json({{"error", std::string(utf8::take_scalars(full, 240))}}));
  EXPECT_EQ(utf8::count_scalars(answer["error"].get<std::string>()), 240u);
  const auto registrations = relay_.attachment_registrations();
  ASSERT_EQ(registrations.size(), 1u);
  // The whole 20000-byte body reached the relay before the 413, and the registration was revoked.
  EXPECT_EQ(relay_.revoked_attachments(), std::vector<std::string>{registrations[0].attachment_id});
  EXPECT_EQ(relay_.attachment_uploads().at(0).body.size(), 20'000u);
  EXPECT_EQ(updates(), 0);
}

TEST_F(FileShare, AStoppedServerCutsItsUploadOffAndRevokes) {
  const std::string path = workspace_file("a.txt", "bytes");
  // The upload is never answered, so the server is still sending when the flag is set.
  relay_.answer_uploads(FakeResponse::never_answer());
  write_requests({{kA, request_text(path, "a.txt")}});
  start();
  ASSERT_TRUE(test_support::wait_until([&] { return !relay_.attachment_uploads().empty(); }));
  stop_->store(true);
  // Setting the flag cuts the upload off. The request is answered with the stopped reader's error,
  // the server ends, and the registration is revoked.
  EXPECT_EQ(response(kA),
            json({{"error", "Relay upload failed: error sending request: body reader stopped"}}));
  EXPECT_TRUE(server_ended());
  EXPECT_EQ(relay_.revoked_attachments().size(), 1u);
}

TEST_F(FileShare, ARequestThatCannotBeTakenWaitsForALaterScan) {
  const std::string path = workspace_file("a.txt", "bytes");
  // A folder in the way of the rename.
  fs::create_directories(folder_ / (std::string(kA) + ".processing.json") / "x");
  write_requests({{kA, request_text(path, "a.txt")}});
  start();
  // Two scans with the folder in place leave the request file where it was.
  rescan();
  rescan();
  EXPECT_TRUE(fs::exists(folder_ / (std::string(kA) + ".request.json")));
  // With the folder gone, the next scan takes the request and answers it.
  fs::remove_all(folder_ / (std::string(kA) + ".processing.json"));
  rescan();
  EXPECT_EQ(response(kA).value("name", ""), "a.txt");
}

TEST_F(FileShare, AnAnswerThatCannotBePublishedIsReportedAndTheRequestStaysTaken) {
  // A folder at the answer's path makes publishing fail.
  fs::create_directories(folder_ / (std::string(kA) + ".response.json") / "x");
  write_requests({{kA, request_text((ws_ / "missing.txt").string(), "a.txt")}});
  ::testing::internal::CaptureStderr();
  start();
  // Served, reported, and back to scanning.
  const bool idle = loop_clock_->wait_for_sleepers(1);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(idle);
  EXPECT_NE(printed.find("Mobile file response failed: Cannot publish file share result\n"),
            std::string::npos)
      << printed;
  rescan();
  ASSERT_TRUE(loop_clock_->wait_for_sleepers(1));
  // Even after another scan, the request stays as a processing file and no reply.tmp is left.
  EXPECT_TRUE(fs::exists(folder_ / (std::string(kA) + ".processing.json")));
  EXPECT_FALSE(fs::exists(folder_ / (std::string(kA) + ".reply.tmp")));
}

TEST_F(FileShare, TheServerEndsWithItsFolder) {
  start();
  ASSERT_TRUE(loop_clock_->wait_for_sleepers(1));
  // Removing the folder while the server sleeps makes its next scan end it.
  fs::remove_all(folder_);
  loop_clock_->advance(200ms);
  EXPECT_TRUE(server_ended());
}

class FileShareResult : public ::testing::Test {
 protected:
  test_support::TempProfile profile_;
  fs::path folder_ = profile_.root / "requests";
  fs::path processing_ = folder_ / (std::string(kA) + ".processing.json");
  // Each test starts with A's processing file holding "{}".
  void SetUp() override { write_file(processing_, "{}"); }
};

TEST_F(FileShareResult, ReplacesOlderAnswersAndRemovesTheProcessingFile) {
  write_file(folder_ / (std::string(kA) + ".reply.tmp"), "stale reply");
  write_file(folder_ / (std::string(kA) + ".response.json"), "stale answer");
  // Neither stale file survives: the answer replaces the response file, reply.tmp is gone, and so
  // is the processing file.
  ASSERT_TRUE(write_file_share_result(processing_, json{{"error", "x"}}));
  EXPECT_EQ(read_file(folder_ / (std::string(kA) + ".response.json")), R"({"error":"x"})");
  EXPECT_FALSE(fs::exists(processing_));
  EXPECT_FALSE(fs::exists(folder_ / (std::string(kA) + ".reply.tmp")));
}

TEST_F(FileShareResult, RefusesWhatItCannotWrite) {
  const json answer = {{"error", "x"}};
  struct Case {
    fs::path processing;
    std::string error;
  };
  // Names that are not of the form <uuid>.processing.json, and a relative path, are refused
  // without anything being written.
  for (const Case& c : {
           Case{folder_ / "notes.processing.json", "Invalid mobile file request"},
           Case{folder_ / (std::string(kA) + ".request.json"), "Invalid mobile file request"},
           Case{fs::path(std::string(kA) + ".processing.json"), "Invalid mobile file request"},
       }) {
    auto written = write_file_share_result(c.processing, answer);
    ASSERT_FALSE(written) << c.processing;
    EXPECT_EQ(written.error().text(), c.error);
  }

  // A string that is not UTF-8 cannot be serialized, so nothing is written.
  auto bad_text = write_file_share_result(processing_, json{{"error", std::string("\xff")}});
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().text(), "Cannot encode file share result");

  // Folders in the way of the reply and of the answer.
  fs::create_directories(folder_ / (std::string(kA) + ".reply.tmp") / "x");
  // With a folder at reply.tmp, the reply cannot be written.
  auto unwritable = write_file_share_result(processing_, answer);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().text(), "Cannot write file share result");
  fs::remove_all(folder_ / (std::string(kA) + ".reply.tmp"));
  // With a folder at response.json, publishing fails.
  fs::create_directories(folder_ / (std::string(kA) + ".response.json") / "x");
  auto unpublished = write_file_share_result(processing_, answer);
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error().text(), "Cannot publish file share result");
  // Nothing answered: the request stays taken, and no reply is left behind.
  EXPECT_TRUE(fs::exists(processing_));
  EXPECT_FALSE(fs::exists(folder_ / (std::string(kA) + ".reply.tmp")));
}

TEST_F(FileShare, AFolderSwappedForALinkBeforeTheUploadSendsNothingFromOutside) {
  fs::create_directories(ws_ / "docs");
  const std::string path = workspace_file("docs/notes.txt", "same notes");
  // Same bytes and same time here and outside, so size, time and hash all match the registration.
  testing::set_mtime(path, 1'700'000'000, 5);
  // Outside, a file that even matches the registered size, time and hash: only the way it is
  // reached tells it apart.
  fs::create_directories(profile_.root / "secret");
  write_file(profile_.root / "secret" / "notes.txt", "same notes");
  testing::set_mtime(profile_.root / "secret" / "notes.txt", 1'700'000'000, 5);
  // Between the check and the upload (while the relay registers), "docs" becomes a link out.
  const std::string id = new_uuid_v4();
  // The swap happens inside the registration handler, after the server has checked the file and
  // before it uploads.
  relay_.script("POST", std::string("/tasks/") + kTask + "/attachments", [&](const FakeRequest&) {
    fs::rename(ws_ / "docs", ws_ / "docs-old");
    fs::create_directory_symlink(profile_.root / "secret", ws_ / "docs");
    return FakeResponse::json(200, json{{"attachment", {{"id", id}}}}.dump());
  });
  write_requests({{kA, request_text(path, "notes.txt")}});
  start();

  // The upload refuses the file reached through the new link, sends nothing, and revokes the id
  // the relay returned.
  EXPECT_EQ(response(kA), json({{"error", "Attachment file is unavailable"}}));
  EXPECT_TRUE(relay_.attachment_uploads().empty());
  EXPECT_EQ(relay_.revoked_attachments(), std::vector<std::string>{id});
}

class UploadToRelay : public testing::WithRelay<chat::testing::ChatTest> {
 protected:
  void SetUp() override {
    pair();
    root_ = fs::canonical(profile_.root);
  }
  std::expected<void, MobileBridgeError> upload(const PreparedAttachment& record) {
    return async::block_on(
        runtime_, upload_attachment_to_relay(*account_, kA, record, root_.string(), false));
  }
  // Prepares a record for a file under root_. On failure the test is marked failed and a default
  // record is returned.
  PreparedAttachment prepared(const fs::path& file) {
    auto record = prepare_attachment(file.string(), "a.bin", root_.string(), false);
    EXPECT_TRUE(record) << record.error().text();
    return record.value_or(PreparedAttachment{});
  }

  fs::path root_;
};

TEST_F(UploadToRelay, AFileThatIsGoneOrShrankIsNotSent) {
  const fs::path file = root_ / "a.bin";
  write_file(file, "0123456789");
  const PreparedAttachment record = prepared(file);

  PreparedAttachment gone = record;
  // A path that does not exist is reported as unavailable, and nothing is sent.
  gone.path = file.string() + ".missing";
  auto missing = upload(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Attachment file is unavailable");
  EXPECT_TRUE(relay_.attachment_uploads().empty());

  PreparedAttachment longer = record;
  // The record claims 15 bytes for the 10-byte file, which counts as changed rather than missing.
  longer.size = 15;
  auto shrunk = upload(longer);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().text(), "Attachment file changed");
  EXPECT_TRUE(relay_.attachment_uploads().empty());

  // The untouched record uploads exactly the ten bytes.
  auto sent = upload(record);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(relay_.attachment_uploads().back().body, "0123456789");
}

TEST_F(UploadToRelay, AFileChangedSinceItsRegistrationIsNotSent) {
  const fs::path file = root_ / "a.bin";
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"same size and time, other bytes",
       [&] {
         write_file(file, "9876543210");
         testing::set_mtime(file, 1'700'000'000, 5);
       }},
      {"longer", [&] { write_file(file, "0123456789+"); }},
      {"touched", [&] { testing::set_mtime(file, 1'700'000'001, 5); }},
      {"a folder now",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       }},
  };
  // Each case rewrites the same ten bytes at time 1700000000 s plus 5 ns, prepares a record, then
  // applies its change before uploading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    write_file(file, "0123456789");
    testing::set_mtime(file, 1'700'000'000, 5);
    const PreparedAttachment record = prepared(file);
    c.change();
    auto refused = upload(record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Attachment file changed");
  }
  EXPECT_TRUE(relay_.attachment_uploads().empty());
}

TEST_F(UploadToRelay, AnErrorAnswerNeverShowsTheDeviceToken) {
  const fs::path file = root_ / "a.bin";
  write_file(file, "x");
  // The relay's error body contains the device token. The reported text keeps the status and
  // replaces the token with [redacted].
  relay_.answer_uploads(test_support::reply(401, std::string("bad token ") + kToken));
  auto refused = upload(prepared(file));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().relay_status_is(401));
  EXPECT_EQ(refused.error().text(), "Relay upload HTTP 401 Unauthorized: bad token [redacted]");
}

}  // namespace
}  // namespace vv::mobile_bridge
