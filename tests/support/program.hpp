#pragma once
// The headless program driver: the built program as a child process, its standard
// input written line by line, its standard output read as JSON lines, its standard
// error kept. Header only: the including target defines ZDZ_PROGRAM_PATH.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace zdz::e2e {

// A temporary home with the XDG folders of one test.
struct Home {
  test_support::TempDir dir{"zdz-e2e"};
  std::filesystem::path root = dir.path();
  Home() {
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  }

  std::map<std::string, std::string> environment(bool headless = true) const {
    std::map<std::string, std::string> env;
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env[keep] = v;
    }
    env["HOME"] = root.string();
    env["XDG_RUNTIME_DIR"] = (root / "run").string();
    env["XDG_DATA_HOME"] = (root / "data").string();
    env["XDG_STATE_HOME"] = (root / "state").string();
    if (headless) env["ZIDERUDUZU_DESKTOP"] = "headless";
    return env;
  }
};

class Program {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      std::abort();
    std::vector<std::string> argv{ZDZ_PROGRAM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::SpawnOptions options;
    options.input = in[0];
    options.output = out[1];
    options.error = err[1];
    options.environment.emplace();
    for (const auto& [k, v] : env) options.environment->push_back(k + "=" + v);
    pid_ = test_support::spawn(argv, options);
    if (pid_ < 0) std::abort();
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    ::fcntl(stderr_, F_SETFL, ::fcntl(stderr_, F_GETFL) | O_NONBLOCK);
  }

  ~Program() {
    close_input();
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
    ::close(stdout_);
    ::close(stderr_);
  }

  void send(const Json& line) { send_text(json::write_compact(line)); }
  void send_text(const std::string& text) {
    std::string line = text + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line of standard output, parsed; none at the end of output or after
  // `timeout`.
  std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = out_.find('\n'); nl != std::string::npos) {
        std::string text = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        lines_.push_back(text);
        auto parsed = json::parse(text);
        if (!parsed) return Json{{"unparsable", text}};
        return *parsed;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count());
      if (left <= 0) return std::nullopt;
      pollfd p[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
      if (::poll(p, 2, left) <= 0) continue;
      char buffer[4096];
      if (p[1].revents != 0) drain_diagnostics();
      if (p[0].revents == 0) continue;
      ssize_t n = ::read(stdout_, buffer, sizeof(buffer));
      if (n <= 0) return std::nullopt;
      out_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Lines until one holds `key` (with `value` when given); that line, or none.
  std::optional<Json> until(const std::string& key, std::optional<Json> value = std::nullopt) {
    while (auto line = next()) {
      if (line->contains(key) && (!value || (*line)[key] == *value)) return line;
    }
    return std::nullopt;
  }

  // Waits for the process to end; its exit code (or 128 + signal).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (exit_code_) return exit_code_;
    int status = 0;
    if (!test_support::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout,
                                  std::chrono::milliseconds(5))) {
      return std::nullopt;
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }

  // Everything the process wrote on standard error (call after it ended).
  std::string diagnostics() {
    drain_diagnostics();
    return err_;
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void drain_diagnostics() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(stderr_, buffer, sizeof(buffer))) > 0)
      err_.append(buffer, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string err_;
  std::vector<std::string> lines_;
  std::optional<int> exit_code_;
};

// Asks the program to quit, reads every line it still writes, and answers its exit code
// (none when it did not end in time).
inline std::optional<int> quit_and_drain(Program& program) {
  program.send(Json{{"op", "quit"}});
  while (program.next()) {
  }
  return program.wait();
}

// An invoke line of the headless protocol.
inline Json invoke_line(int id, std::string cmd, Json args = Json::object(), std::string webview = "main") {
  return Json{{"op", "invoke"},
              {"id", id},
              {"webview", std::move(webview)},
              {"cmd", std::move(cmd)},
              {"args", std::move(args)}};
}

// Every line up to and with the reply to `id`.
inline std::vector<Json> until_reply(Program& program, int id) {
  std::vector<Json> lines;
  while (auto line = program.next()) {
    lines.push_back(*line);
    if (line->contains("reply") && (*line)["reply"] == id) break;
  }
  return lines;
}

// The value of the last line's reply, its error as {"error": text}, or "no reply".
inline Json reply_value(const std::vector<Json>& lines) {
  if (lines.empty() || !lines.back().contains("reply")) return Json("no reply");
  const Json& r = lines.back();
  return r["ok"] == true ? r["value"] : Json{{"error", r["error"]}};
}

// Whether one of the lines holds every member of `subset` with its value.
inline bool has_line(const std::vector<Json>& lines, const Json& subset) {
  for (const Json& line : lines) {
    bool all = true;
    for (const auto& [k, v] : subset.items()) all = all && line.contains(k) && line[k] == v;
    if (all) return true;
  }
  return false;
}

// Whether any saved file of `entity` below the store folder `root` (the flat file or a
// partition file, never a backup) holds a row with this id: what a user would find on
// disk, whichever layout the store keeps.
inline bool saved_row_exists(const std::filesystem::path& root, const std::string& entity,
                             const std::string& id) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file() || name.rfind(entity + ".", 0) != 0 || it->path().extension() != ".json")
      continue;
    if (it->path().parent_path().filename() == "index") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto rows = json::parse(text);
    if (!rows || !rows->is_array()) continue;
    for (const Json& row : *rows) {
      if (row.is_object() && row.contains("id") && row["id"] == id) return true;
    }
  }
  return false;
}

}  // namespace zdz::e2e
