// A scripted stand-in for the agent runtime executable, for tests that need exact wire
// transcripts, errors, crashes, hangs and malformed lines.
//
//   fake_codex --version               prints FAKE_CODEX_VERSION_STDOUT (default
//                                      "codex-cli 0.156.1") and FAKE_CODEX_VERSION_STDERR,
//                                      exits with FAKE_CODEX_VERSION_EXIT (default 0)
//   fake_codex app-server --listen stdio://
//                                      speaks line-delimited JSON-RPC on stdin/stdout
//
// FAKE_CODEX_TRANSCRIPT names a file that receives every line read from stdin, exactly as
// read. FAKE_CODEX_SCRIPT names a JSON file:
//
//   {"start": [actions], "on": {"<method>": [actions], ...}}
//
// "start" runs once before the first line is read; "on" runs for every request or
// notification of that method ("$ID" in texts is replaced by the request's id as JSON).
// Actions: {"result": v} and {"error": v} answer the request; {"write": "raw line"};
// ("$PID" in a written line is replaced by the fake's pid); {"write_hex": "ff0a"} writes raw bytes
// ({"stderr_hex": "ff0a"} to standard error);
// {"result_env": ["NAME", ...]} answers the request with {"env": {"NAME": value or null}} from
// the fake's own environment;
// {"notify": {"method", "params"}}; {"request": {...}} writes a server request as given;
// {"lines_from_params": true} writes each text of the message's params.lines as a raw line,
// params.times times (default once), so a test can make the fake say anything when it chooses;
// {"write_file": {"path", "text"}} writes a file; {"stderr": "line"}; {"pid": true} appends the
// fake's own pid to FAKE_CODEX_PIDS; {"grandchild": true} forks a child that starts its own session
// and sleeps, its pid appended to FAKE_CODEX_PIDS;
// {"hang": true} stops reading and sleeps; {"wait_file": "path"} waits until the file exists;
// {"exit": code}; {"crash": true} aborts; {"read_stdin": true} reads standard input to its end
// and appends {"stdin": text} to FAKE_CODEX_EXEC_LOG; {"flood": n} writes n bytes of lines
// that are not JSON. A request without a rule is answered with {} ("initialize" with
// {"userAgent": "fake_codex/0.156.1"}).
//
//   fake_codex exec <args...>          the headless mode: appends {"args": [...], "env":
//                                      {name: value or null}} (the names of the script's
//                                      "exec_env") to FAKE_CODEX_EXEC_LOG, then runs the
//                                      script's "exec" actions (default: read standard input)
//                                      and exits 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

using nlohmann::json;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

json load_script() {
  const char* path = std::getenv("FAKE_CODEX_SCRIPT");
  if (path == nullptr) return json::object();
  std::ifstream in(path);
  return json::parse(in, nullptr, true, true);
}

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string substitute(std::string text, const json& id) {
  const std::string id_text = id.dump();
  for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at)) {
    text.replace(at, 3, id_text);
    at += id_text.size();
  }
  return text;
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

void spawn_grandchild() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  if (const char* pids = std::getenv("FAKE_CODEX_PIDS")) {
    std::ofstream(pids, std::ios::app) << pid << "\n" << std::flush;
  }
}

// Runs actions; true when the request got an answer.
bool run_actions(const json& actions, const json* id, const json& params = json()) {
  bool answered = false;
  for (const auto& a : actions) {
    if (a.contains("result") && id) {
      write_line(json{{"id", *id}, {"result", a["result"]}}.dump());
      answered = true;
    } else if (a.contains("error") && id) {
      write_line(json{{"id", *id}, {"error", a["error"]}}.dump());
      answered = true;
    } else if (a.contains("result_env") && id) {
      // Answers with the values of the named environment variables (null when unset).
      json env = json::object();
      for (const auto& name : a["result_env"]) {
        const char* value = std::getenv(name.get<std::string>().c_str());
        env[name.get<std::string>()] = value ? json(value) : json(nullptr);
      }
      write_line(json{{"id", *id}, {"result", {{"env", env}}}}.dump());
      answered = true;
    } else if (a.contains("write")) {
      std::string text = a["write"].get<std::string>();
      // "$PID": the fake's own pid, a value no other run of the fake shares.
      const std::string pid = std::to_string(::getpid());
      for (auto at = text.find("$PID"); at != std::string::npos; at = text.find("$PID", at)) {
        text.replace(at, 4, pid);
        at += pid.size();
      }
      write_line(id ? substitute(std::move(text), *id) : text);
      answered = answered || id != nullptr;
    } else if (a.contains("write_hex") || a.contains("stderr_hex")) {
      FILE* to = a.contains("write_hex") ? stdout : stderr;
      const std::string hex = a[to == stdout ? "write_hex" : "stderr_hex"].get<std::string>();
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        std::fputc(std::stoi(hex.substr(i, 2), nullptr, 16), to);
      }
      std::fflush(to);
    } else if (a.contains("lines_from_params")) {
      if (params.is_object() && params.contains("lines")) {
        const int times = params.value("times", 1);
        for (int i = 0; i < times; ++i) {
          for (const auto& l : params["lines"]) write_line(l.get<std::string>());
        }
      }
    } else if (a.contains("notify")) {
      write_line(a["notify"].dump());
    } else if (a.contains("request")) {
      write_line(a["request"].dump());
    } else if (a.contains("stderr")) {
      std::fprintf(stderr, "%s\n", a["stderr"].get<std::string>().c_str());
      std::fflush(stderr);
    } else if (a.contains("pid")) {
      if (const char* pids = std::getenv("FAKE_CODEX_PIDS")) {
        std::ofstream(pids, std::ios::app) << ::getpid() << "\n" << std::flush;
      }
    } else if (a.contains("write_file")) {
      // As the agent's own tools would: a file appears in the workspace during the turn.
      std::ofstream(a["write_file"]["path"].get<std::string>(), std::ios::binary | std::ios::trunc)
          << a["write_file"].value("text", "");
    } else if (a.contains("grandchild")) {
      spawn_grandchild();
    } else if (a.contains("read_stdin")) {
      std::string input((std::istreambuf_iterator<char>(std::cin)),
                        std::istreambuf_iterator<char>());
      if (const char* log = std::getenv("FAKE_CODEX_EXEC_LOG")) {
        std::ofstream(log, std::ios::app) << json{{"stdin", input}}.dump() << "\n" << std::flush;
      }
    } else if (a.contains("flood")) {
      const std::string line(1023, 'x');
      for (long left = a["flood"].get<long>(); left > 0; left -= 1024) write_line(line);
    } else if (a.contains("hang")) {
      hang();
    } else if (a.contains("wait_file")) {
      const std::string gate = a["wait_file"].get<std::string>();
      while (!std::ifstream(gate)) ::usleep(10000);
    } else if (a.contains("exit")) {
      std::exit(a["exit"].get<int>());
    } else if (a.contains("crash")) {
      std::abort();
    }
  }
  return answered;
}

int app_server() {
  const json script = load_script();
  std::ofstream transcript;
  if (const char* path = std::getenv("FAKE_CODEX_TRANSCRIPT")) transcript.open(path, std::ios::app);
  if (script.contains("start")) run_actions(script["start"], nullptr);
  const json rules = script.value("on", json::object());
  std::string line;
  while (std::getline(std::cin, line)) {
    if (transcript.is_open()) transcript << line << "\n" << std::flush;
    json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("method")) continue;
    const std::string method = message["method"].get<std::string>();
    const json* id = message.contains("id") ? &message["id"] : nullptr;
    bool answered = false;
    if (rules.contains(method)) {
      answered = run_actions(rules[method], id, message.value("params", json()));
    }
    if (!answered && id) {
      json result =
          method == "initialize" ? json{{"userAgent", "fake_codex/0.156.1"}} : json::object();
      write_line(json{{"id", *id}, {"result", result}}.dump());
    }
  }
  return 0;
}

int exec(int argc, char** argv) {
  const json script = load_script();
  json record = {{"args", json::array()}, {"env", json::object()}};
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  for (const auto& name : script.value("exec_env", json::array())) {
    const char* value = std::getenv(name.get<std::string>().c_str());
    record["env"][name.get<std::string>()] = value ? json(value) : json(nullptr);
  }
  if (const char* log = std::getenv("FAKE_CODEX_EXEC_LOG")) {
    std::ofstream(log, std::ios::app) << record.dump() << "\n" << std::flush;
  }
  run_actions(script.value("exec", json::array({{{"read_stdin", true}}})), nullptr);
  return 0;
}

int version() {
  std::string out = env_or("FAKE_CODEX_VERSION_STDOUT", "codex-cli 0.156.1");
  std::string err = env_or("FAKE_CODEX_VERSION_STDERR", "");
  if (!out.empty()) std::printf("%s\n", out.c_str());
  if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
  return std::atoi(env_or("FAKE_CODEX_VERSION_EXIT", "0").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_DFL);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--version") return version();
  if (mode == "app-server") return app_server();
  if (mode == "exec") return exec(argc, argv);
  std::fprintf(stderr, "fake_codex: unknown mode %s\n", mode.c_str());
  return 2;
}
