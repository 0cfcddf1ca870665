// The video-cut service: its address and folder, the runtime copy of the shipped files, the
// project and agent requests against a fake service, and the start sequence with a real
// child (a fake interpreter that runs a small Python stand-in of the service).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "commands/registry.hpp"
#include "creative/velmora_cut_requests.hpp"
#include "creative/velmora_cut_service.hpp"
#include "creative_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/runtime_tools.hpp"
#include "platform/unique_fd.hpp"
#include "shell/shell.hpp"
#include "support/process_probe.hpp"
#include "support/spawn_future.hpp"
#include "util/json/record.hpp"
#include "util/time.hpp"

namespace vv::creative {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;
using testing::read_file;

// Writes bytes after creating the parent folders, then sets the permissions. The default is owner
// read/write, and scripts pass owner_all.
void write_file(const fs::path& p, std::string_view text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

// Fixture: a Shell on a manual clock, so the start sequence's pauses only end when a test advances
// it. The resource and data folders point into the temp profile.
class VelmoraCut : public ::testing::Test {
 protected:
  VelmoraCut() {
    shell::ShellOptions options;
    options.clock = clock;
    shell = std::make_unique<shell::Shell>(runtime, registry, options);
    VelmoraCutPlaces places;
    places.resource_dir = [this] { return std::optional<fs::path>(resources); };
    places.data_dir = [this] { return std::optional<fs::path>(profile.roaming_dir()); };
    cut = std::make_shared<VelmoraCutState>(net::make_http_client(), places);
  }
  // The state is dropped before the runtime stops. The start tests show that dropping it ends a
  // started child.
  ~VelmoraCut() override {
    cut.reset();
    runtime.stop();
  }
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime, std::move(task));
  }
  // Dereferences the result, so it is only for checks that cannot fail.
  VelmoraCutHealth health() { return *run(velmora_cut_health(cut)); }

  test_support::TempProfile profile;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(utc_now());
  async::Runtime runtime{{.workers = 2, .blocking_threads = 4}};
  commands::CommandRegistry registry;
  std::unique_ptr<shell::Shell> shell;
  fs::path resources = profile.root / "app";
  std::shared_ptr<VelmoraCutState> cut;
};

TEST_F(VelmoraCut, BaseAddress) {
  // The environment value is trimmed and trailing slashes are dropped. Unset, blank or all-slash
  // values give the default address.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "http://127.0.0.1:8765"},
      {" http://127.0.0.1:9100// ", "http://127.0.0.1:9100"},
      {"///", "http://127.0.0.1:8765"},
      {" \t", "http://127.0.0.1:8765"},
  };
  for (const auto& [value, url] : cases) {
    profile.set_env(std::string(kVelmoraCutUrlVariable), value);
    EXPECT_EQ(velmora_cut_base_url(), url);
  }
}

TEST_F(VelmoraCut, RootFromTheEnvironmentIsUsedAsGiven) {
  const fs::path root = profile.root / "cut-root";
  fs::create_directories(root);
  // The environment root is trimmed and used as it stands, with no copying. With no server.py
  // there, the service reports not installed and start names root/server.py.
  profile.set_env(std::string(kVelmoraCutRootVariable), " " + root.string() + " ");
  write_file(resources / "velmora-cut" / "server.py", "x");
  const auto h = health();
  EXPECT_FALSE(h.installed);
  EXPECT_FALSE(h.server_running);
  EXPECT_EQ(h.message, "Velmora Cut root not found: " + root.string());
  // to_text writes camel-case keys in field order, with installed first.
  EXPECT_EQ(::vv::json::to_text(h).substr(0, 36), R"({"installed":false,"serverRunning":f)");
  EXPECT_EQ(run(velmora_cut_start_service(*shell, cut)).error().text(),
            "Velmora Cut server.py not found: " + (root / "server.py").string());
  // The shipped files exist, yet no runtime folder is made when the root comes from the
  // environment.
  EXPECT_FALSE(fs::exists(profile.roaming_dir() / "velmora-cut"));
}

// Copy rules: resources/velmora-cut is used and the second shipped tree is ignored. data and
// __pycache__ folders are skipped at any depth, and an existing runtime data folder is left in
// place.
TEST_F(VelmoraCut, ShippedFilesAreCopiedIntoTheRuntimeFolder) {
  const fs::path shipped = resources / "velmora-cut";
  write_file(shipped / "server.py", "print('first')");
  write_file(shipped / "requirements.txt", "starlette");
  write_file(shipped / "data" / "big.bin", "x");
  write_file(shipped / "lib" / "__pycache__" / "m.pyc", "x");
  write_file(shipped / "lib" / "data" / "x", "x");
  write_file(shipped / "lib" / "m.py", "m");
  write_file(resources / "resources" / "velmora-cut" / "server.py", "print('second')");
  const fs::path runtime_dir = profile.roaming_dir() / "velmora-cut";
  write_file(runtime_dir / "data" / "kept.json", "{}");

  auto h = health();
  EXPECT_TRUE(h.installed);
  EXPECT_FALSE(h.server_running);
  EXPECT_EQ(h.root, runtime_dir.string());
  EXPECT_EQ(h.message, "Velmora Cut is installed but the local service is not running");
  EXPECT_EQ(read_file(runtime_dir / "server.py"), "print('first')");
  EXPECT_EQ(read_file(runtime_dir / "lib" / "m.py"), "m");
  EXPECT_FALSE(fs::exists(runtime_dir / "data" / "big.bin"));
  EXPECT_FALSE(fs::exists(runtime_dir / "lib" / "__pycache__"));
  EXPECT_FALSE(fs::exists(runtime_dir / "lib" / "data"));
  EXPECT_EQ(read_file(runtime_dir / "data" / "kept.json"), "{}");

  // Each health check copies again, so local edits to shipped files are overwritten.
  write_file(runtime_dir / "server.py", "local edit");
  health();
  EXPECT_EQ(read_file(runtime_dir / "server.py"), "print('first')");

  // With no shipped files, the root falls back to kVelmoraCutDeveloperRoot.
  fs::remove_all(resources);
  EXPECT_EQ(health().root, std::string(kVelmoraCutDeveloperRoot));
}

// --- requests against a fake service (already running: no start) -----------------

class VelmoraCutRequests : public VelmoraCut {
 protected:
  // The trailing slash on the service address is trimmed away. A root with server.py makes the
  // service count as installed without copying.
  VelmoraCutRequests() {
    profile.set_env(std::string(kVelmoraCutUrlVariable), service.base_url() + "/");
    const fs::path root = profile.root / "svc";
    write_file(root / "server.py", "x");
    profile.set_env(std::string(kVelmoraCutRootVariable), root.string());
    // The project list holds a full entry, a numeric id, an entry without id, a non-object and an
    // entry with only an id.
    service.route("GET", "/api/projects", [](const FakeRequest&) {
      return FakeResponse::json(
          200, R"({"projects":[{"id":"a b/c","title":"T","media_dir":"/m","workflow_status":"s"},
                               {"id":7},{"title":"no id"},"x",{"id":"bare"}]})");
    });
  }
  test_support::FakeHttpServer service;
};

TEST_F(VelmoraCutRequests, ProjectsAndOneProject) {
  auto projects = run(velmora_cut_projects(*shell, cut));
  ASSERT_TRUE(projects) << projects.error().text();
  // Only entries with a string id are kept. Snake-case fields map to camel case, and missing ones
  // become "". reviewUrl percent-encodes the id, slash included.
  EXPECT_EQ(::vv::json::to_text(*projects),
            R"([{"id":"a b/c","title":"T","mediaDir":"/m","workflowStatus":"s","reviewUrl":")" +
                service.base_url() +
                R"(/?project=a%20b%2Fc"},{"id":"bare","title":"",)"
                R"("mediaDir":"","workflowStatus":"","reviewUrl":")" +
                service.base_url() + R"(/?project=bare"}])");
  EXPECT_EQ(service.requests().back().header("User-Agent"), "Velmora-Vido/VelmoraCut");

  service.route_prefix("GET", "/api/projects/", [](const FakeRequest& r) {
    // The id is encoded as one path segment: "../agent/prepare" becomes "..%2Fagent%2Fprepare" and
    // stays under /api/projects/.
    if (r.path == "/api/projects/..%2Fagent%2Fprepare") {
      return FakeResponse::json(200, R"({"project":{"z":1,"a":{"d":1,"c":2}}})");
    }
    return FakeResponse::text(404, "nope");
  });
  auto one = run(velmora_cut_project(*shell, cut, "../agent/prepare"));
  ASSERT_TRUE(one) << one.error().text();
  // The dump shows keys sorted at every level.
  EXPECT_EQ(one->dump(), R"({"a":{"c":2,"d":1},"z":1})");
  EXPECT_EQ(run(velmora_cut_project(*shell, cut, "x")).error().text(),
            "Velmora Cut project returned HTTP 404 Not Found: nope");
  // A reply without a project object gives an empty object, not an error.
  service.route_prefix("GET", "/api/projects/",
                       [](const FakeRequest&) { return FakeResponse::json(200, "[1]"); });
  EXPECT_EQ(*run(velmora_cut_project(*shell, cut, "x")), json::object());
}

TEST_F(VelmoraCutRequests, ReplyReaderRules) {
  struct Case {
    FakeResponse response;
    std::string message;
  };
  // With ok false, a string error is used as it stands, even when empty. A missing or non-string
  // error gives the generic message.
  const Case cases[] = {
      {FakeResponse::json(200, R"({"ok":false})"), "Velmora Cut request failed"},
      {FakeResponse::json(200, R"({"ok":false,"error":5})"), "Velmora Cut request failed"},
      {FakeResponse::json(200, R"({"ok":false,"error":""})"), ""},
      {FakeResponse::json(200, R"({"ok":false,"error":"busy"})"), "busy"},
  };
  for (const auto& c : cases) {
    service.route("POST", "/api/agent/continue", [c](const FakeRequest&) { return c.response; });
    auto r = run(velmora_cut_continue(*shell, cut, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Only a boolean false counts as failure, so the string "false" passes.
  service.route("POST", "/api/agent/continue",
                [](const FakeRequest&) { return FakeResponse::json(200, R"({"ok":"false"})"); });
  EXPECT_TRUE(run(velmora_cut_continue(*shell, cut, {})));
  service.route("GET", "/api/projects",
                [](const FakeRequest&) { return FakeResponse::json(200, ""); });
  // An empty 200 answer fails the probe's caller only at the reader: the probe needs 200.
  auto empty = run(velmora_cut_projects(*shell, cut));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(
      empty.error().text().starts_with("Velmora Cut projects response is not valid JSON: "));
  EXPECT_TRUE(empty.error().text().ends_with("; body="));
}

TEST_F(VelmoraCutRequests, PrepareAndContinue) {
  // The prepare body fills defaults: auto_rotate_landscape true and empty requirement and title.
  service.route("POST", "/api/agent/prepare", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"project":{"id":"p 1","b":1,"a":0},"review_url":"r"})");
  });
  VelmoraCutPrepareInput input;
  input.media_dir = "/media";
  auto prepared = run(velmora_cut_prepare(*shell, cut, input));
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(service.requests().back().body,
            R"({"auto_rotate_landscape":true,"media_dir":"/media","requirement":"","title":""})");
  // tormalindUrl encodes the project id as a query value. markerFiles defaults to an empty object.
  EXPECT_EQ(::vv::json::to_text(*prepared),
            R"({"projectId":"p 1","reviewUrl":"r","tormalindUrl":"/velmora-cut?project_id=p%201",)"
            R"("markerFiles":{},"nextInstruction":"Save in the workbench, then return to chat and )"
            R"(continue.","project":{"a":0,"b":1,"id":"p 1"}})");
  EXPECT_EQ(tormalind_url("a b/c"), "/velmora-cut?project_id=a%20b%2Fc");

  // A non-string id, a missing project or a non-object reply all give the same prepare error.
  for (const char* reply : {R"({"project":{"id":3}})", R"({"x":1})", "[]"}) {
    service.route("POST", "/api/agent/prepare",
                  [reply](const FakeRequest&) { return FakeResponse::json(200, reply); });
    EXPECT_EQ(run(velmora_cut_prepare(*shell, cut, input)).error().text(),
              "Velmora Cut prepare response did not include project.id");
  }

  service.route("POST", "/api/agent/continue",
                [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
  auto empty = run(velmora_cut_continue(*shell, cut, {}));
  ASSERT_TRUE(empty);
  // With default input, continue sends an empty project id and both skip flags false. A missing
  // preview and draft become null.
  EXPECT_EQ(service.requests().back().body,
            R"({"project_id":"","skip_draft":false,"skip_preview":false})");
  EXPECT_EQ(::vv::json::to_text(*empty),
            R"({"projectId":"","preview":null,"draft":null,"markerFiles":{},"project":{}})");
  service.route("POST", "/api/agent/continue", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"project":{"id":"p"},"preview":{"b":1,"a":2},
                                       "draft":false,"marker_files":[1]})");
  });
  // Traced from the body: the second field sets skip_preview to true, and nullopt for the third
  // leaves skip_draft false.
  VelmoraCutContinueInput more{"p", true, std::nullopt};
  auto continued = run(velmora_cut_continue(*shell, cut, more));
  ASSERT_TRUE(continued);
  EXPECT_EQ(service.requests().back().body,
            R"({"project_id":"p","skip_draft":false,"skip_preview":true})");
  EXPECT_EQ(::vv::json::to_text(*continued),
            R"({"projectId":"p","preview":{"a":2,"b":1},"draft":false,"markerFiles":[1],)"
            R"("project":{"id":"p"}})");
}

// Only a 200 answer counts as running; 204 and 500 do not, whatever the body.
TEST_F(VelmoraCutRequests, AServiceThatDoesNotAnswer200IsNotRunning) {
  service.route("GET", "/api/projects",
                [](const FakeRequest&) { return FakeResponse::json(204, ""); });
  EXPECT_FALSE(health().server_running);
  service.route("GET", "/api/projects",
                [](const FakeRequest&) { return FakeResponse::json(500, "{}"); });
  EXPECT_FALSE(health().server_running);
  service.route("GET", "/api/projects",
                [](const FakeRequest&) { return FakeResponse::json(200, "[]"); });
  EXPECT_TRUE(health().server_running);
  EXPECT_EQ(health().message, "Velmora Cut service is running");
}

// --- the start sequence with a real child ------------------------------------------

constexpr const char* kFakeService = R"PY(
import http.server, json, os, sys
port = int(os.environ["TORMALIND_VELMORA_CUT_URL"].rsplit(":", 1)[1])
class H(http.server.BaseHTTPRequestHandler):
    def send(self, code, obj):
        body = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/api/projects":
            self.send(200, {"projects": [{"id": "p1", "title": "from child"}]})
        else:
            self.send(404, {"ok": False, "error": "no project"})
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(n) or b"{}")
        if self.path == "/api/agent/prepare":
            self.send(200, {"project": {"id": "p9", "media_dir": body["media_dir"]}, "review_url": "r"})
        else:
            self.send(200, {"project": {"id": body.get("project_id", "")}, "preview": {"b": 1, "a": 2}})
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
with open(os.environ["FAKE_SERVICE_PID"], "w") as f:
    f.write(str(os.getpid()))
with open(os.environ["FAKE_SERVICE_READY"], "w") as f:
    f.write("ready\n")
server.serve_forever()
)PY";

uint16_t free_port() {
  // Binding to port 0 on loopback makes the kernel pick a port. It is read back and the socket
  // closes on return, leaving the port free for the child.
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Blocks until the process has ended (a pidfd becomes readable), at most `ms`.
bool wait_gone(pid_t pid, int ms) {
  // pidfd_open gives a descriptor that turns readable when the process exits. If it fails, a
  // single process_gone check is used instead.
  const platform::UniqueFd fd(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return test_support::process_gone(pid);
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

class VelmoraCutStart : public VelmoraCut {
 protected:
  VelmoraCutStart() {
    // The real interpreter is needed because the fake one ends by exec'ing it for every call it
    // does not answer itself.
    const auto real_python = platform::find_program_on_path("python3", std::getenv("PATH"));
    EXPECT_TRUE(real_python);
    // The shipped interpreter's place: found before anything on PATH.
    const fs::path fake = platform::managed_runtime_root() / "python" / "bin" / "python3";
    // The fake logs each call's arguments. Its import check passes only once the deps marker
    // exists. venv copies the fake into the venv. pip fails with output on both streams when
    // FAKE_PIP_FAILS is set, or otherwise creates the marker.
    write_file(fake,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$*\" >> \"$FAKE_PYTHON_LOG\"\n"
               "case \"$1\" in\n"
               "  -c) [ -f \"$FAKE_PYTHON_DEPS\" ] && exit 0\n"
               "      echo \"No module named 'starlette'\" >&2; exit 1 ;;\n"
               "  -m) case \"$2\" in\n"
               "        venv) mkdir -p \"$3/bin\" && cp \"$0\" \"$3/bin/python\" && exit 0 ;;\n"
               "        pip) if [ -n \"$FAKE_PIP_FAILS\" ]; then echo 'pip says no'; echo 'no "
               "network' >&2; exit 1; fi\n"
               "             touch \"$FAKE_PYTHON_DEPS\"; exit 0 ;;\n"
               "      esac ;;\n"
               "esac\n"
               "exec " +
                   real_python->string() + " \"$@\"\n",
               fs::perms::owner_all);
    log = profile.root / "python.log";
    deps = profile.root / "deps-ok";
    ready = profile.root / "ready.fifo";
    pid_file = profile.root / "service.pid";
    EXPECT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    profile.set_env("FAKE_PYTHON_LOG", log.string());
    profile.set_env("FAKE_PYTHON_DEPS", deps.string());
    profile.set_env("FAKE_SERVICE_READY", ready.string());
    profile.set_env("FAKE_SERVICE_PID", pid_file.string());
    // A free loopback port is used, so the child's address does not clash with others.
    profile.set_env(std::string(kVelmoraCutUrlVariable),
                    "http://127.0.0.1:" + std::to_string(free_port()));
    write_file(resources / "velmora-cut" / "server.py", kFakeService);
    write_file(resources / "velmora-cut" / "requirements.txt", "starlette\n");
  }

  // Moves the clock whenever the sequence pauses; before the first move that matters, waits
  // (on the fifo) until the stand-in listens.
  template <class T>
  T drive(std::future<T>& f, bool expect_listening = true) {
    // A caller that does not expect a listener starts as if already synchronised and never opens
    // the FIFO.
    bool listening = !expect_listening;
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // The clock is only moved once the sequence is asleep on it, so no pause is skipped before
      // it starts.
      if (!clock->wait_for_sleepers(1, std::chrono::milliseconds(50))) continue;
      if (!listening) {
        std::ifstream fifo(ready);  // opens once the stand-in opens its end
        std::string line;
        std::getline(fifo, line);
        listening = true;
      }
      // Advancing by one pause wakes the sleeping start sequence for its next probe.
      clock->advance(kReadinessPause);
    }
    return f.get();
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  pid_t service_pid() { return pid_t(std::stoi(read_file(pid_file))); }

  fs::path log, deps, ready, pid_file;
};

TEST_F(VelmoraCutStart, TwoStartsSpawnOneServiceThatEndsWithTheProgram) {
  // The deps marker makes the import check pass at once.
  std::ofstream(deps) << "";
  auto first = test_support::spawn_future(runtime, velmora_cut_start_service(*shell, cut));
  auto second = test_support::spawn_future(runtime, velmora_cut_start_service(*shell, cut));
  auto a = drive(first);
  ASSERT_TRUE(a) << a.error().text();
  auto b = drive(second, false);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(a->server_running);
  EXPECT_EQ(a->message, "Velmora Cut service is running");
  EXPECT_EQ(*a, *b);
  const fs::path script = profile.roaming_dir() / "velmora-cut" / "server.py";
  const auto lines = calls();
  // Two concurrent starts launch server.py once, and both report the same health.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), script.string()), 1);

  // Requests reach the started child.
  auto projects = run(velmora_cut_projects(*shell, cut));
  ASSERT_TRUE(projects) << projects.error().text();
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0].title, "from child");
  VelmoraCutPrepareInput input;
  input.media_dir = "/m";
  EXPECT_EQ(run(velmora_cut_prepare(*shell, cut, input))->project_id, "p9");
  EXPECT_EQ(run(velmora_cut_continue(*shell, cut, {"q", std::nullopt, std::nullopt}))->project_id,
            "q");

  const pid_t pid = service_pid();
  EXPECT_FALSE(test_support::process_gone(pid));
  cut.reset();  // the program ends: its state goes
  EXPECT_TRUE(wait_gone(pid, 10000));
}

TEST_F(VelmoraCutStart, MissingPackagesAreInstalledIntoAVirtualEnvironment) {
  // Without the deps marker, the start runs five steps: import check, venv creation, pip install
  // from the runtime copy's requirements, a second import check, then server.py.
  auto started = test_support::spawn_future(runtime, velmora_cut_start_service(*shell, cut));
  auto h = drive(started);
  ASSERT_TRUE(h) << h.error().text();
  const fs::path venv = profile.roaming_dir() / "velmora-cut-venv";
  const fs::path requirements = profile.roaming_dir() / "velmora-cut" / "requirements.txt";
  const auto lines = calls();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-c import starlette, uvicorn, pydantic, cv2, numpy, imageio_ffmpeg");
  EXPECT_EQ(lines[1], "-m venv " + venv.string());
  EXPECT_EQ(lines[2], "-m pip install -r " + requirements.string());
  EXPECT_EQ(lines[3], lines[0]);
  EXPECT_EQ(lines[4], (profile.roaming_dir() / "velmora-cut" / "server.py").string());
  // After the install, velmora_cut_python picks the venv's interpreter.
  EXPECT_EQ(velmora_cut_python(cut->places), venv / "bin" / "python");
}

TEST_F(VelmoraCutStart, InstallFailuresAndAMissingPackageList) {
  profile.set_env("FAKE_PIP_FAILS", "1");
  // pip's stdout and stderr lines follow the heading, joined by newlines.
  EXPECT_EQ(run(velmora_cut_start_service(*shell, cut)).error().text(),
            "Failed to install Velmora Cut Python dependencies:\npip says no\nno network");
  // Both copies are removed because each start copies the shipped tree again. The error names the
  // runtime path.
  fs::remove(resources / "velmora-cut" / "requirements.txt");
  fs::remove(profile.roaming_dir() / "velmora-cut" / "requirements.txt");
  EXPECT_EQ(run(velmora_cut_start_service(*shell, cut)).error().text(),
            "Velmora Cut Python dependencies are missing and requirements.txt was not found: " +
                (profile.roaming_dir() / "velmora-cut" / "requirements.txt").string());
  const auto lines = calls();
  // Neither failure ever launches server.py.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("server.py"); }),
            0);
}

TEST_F(VelmoraCutStart, AServiceThatNeverListensIsReportedAfterFortyProbes) {
  std::ofstream(deps) << "";
  write_file(resources / "velmora-cut" / "server.py",
             "import os, signal\n"
             "with open(os.environ['FAKE_SERVICE_READY'], 'w') as f:\n"
             "    f.write('up\\n')\n"
             "signal.pause()\n");
  auto started = test_support::spawn_future(runtime, velmora_cut_start_service(*shell, cut));
  auto h = drive(started);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "Velmora Cut service did not become ready on port 8765");
}

}  // namespace
}  // namespace vv::creative
