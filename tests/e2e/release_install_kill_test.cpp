// A release install killed at each of its steps, in a process of its own (a `kill -9`
// from its file seam), and then the built program started again over the same folders:
// nothing the install staged is left, and the recorded release is the previous one or
// the new one with every file it names whole, never a mix of the two.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../content/release_package.hpp"
#include "../content/release_server.hpp"
#include "core/crypto.hpp"
#include "support/files.hpp"
#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;
using content::testing::http_answer;
using content::testing::ranged;
using content::testing::ScriptedAnswer;
using content::testing::ScriptedServer;
using content::testing::SeenRequest;

struct Release {
  std::string id;
  std::string clip;
  std::string sampler;
  std::string package;
};

Release make_release(const fs::path& folder, const std::string& id) {
  Release r{id, "clip bytes of " + id, "sampler bytes of " + id, {}};
  r.package = content::testing::release_package(folder / (id + ".zip"), r.clip);
  return r;
}

struct ChildEnd {
  bool killed = false;  // by SIGKILL
  int code = -1;        // the exit code otherwise
  std::string out;
};

// Runs the install child with `env` until it ends (at most 60 s, then it is killed).
ChildEnd run_child(const std::map<std::string, std::string>& env, const std::string& release, long die_at) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv_text{ZDZ_INSTALL_CHILD_PATH, release, std::to_string(die_at)};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, ZDZ_INSTALL_CHILD_PATH, &actions, nullptr, argv.data(), envp.data()) != 0)
    std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    end.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) std::abort();
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
  return end;
}

// What a killed install may leave that nobody reads: its staging folder, a replace's
// temporary, an empty partial download. (A download's partial file that holds bytes
// stays on purpose, for the next preparation to resume; so does the media map's one
// fixed temporary, which its folder's scans know and its next save writes over.)
std::vector<std::string> leftovers(const fs::path& home) {
  // The program's start-up sweep may remove a folder while this walks it: a walk that
  // meets one gone starts again.
  for (int walk = 1;; ++walk) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const char* top : {"Documents", "data", "state"}) {
      if (!fs::exists(home / top)) continue;
      for (auto it = fs::recursive_directory_iterator(home / top, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == ".zideruduzu-media-map.json.tmp") continue;
        std::error_code size_ec;
        const bool empty_part = name.ends_with(".part") && it->is_regular_file(size_ec) &&
                                fs::file_size(it->path(), size_ec) == 0 && !size_ec;
        if (name.starts_with(".content367-stage-") || (name.starts_with(".") && name.ends_with(".tmp")) ||
            empty_part) {
          found.push_back(it->path().string());
        }
      }
      if (ec) break;
    }
    if (!ec) return found;
    if (walk == 100) throw fs::filesystem_error("walking the home for leftovers", home, ec);
  }
}

// "" when the recorded release is one of `releases` and each file it names is whole.
std::string recorded_release(const fs::path& home, const std::vector<Release>& releases) {
  const fs::path record = home / "data" / "com.zideruduzu.desktop" / "content367" / "prepared.json";
  auto parsed = json::parse(test_support::slurp(record));
  if (!parsed || !parsed->is_object()) return "no readable record";
  const Json& prepared = *parsed;
  const Release* release = nullptr;
  for (const Release& r : releases) {
    if (prepared.value("releaseId", "") == r.id) release = &r;
  }
  if (release == nullptr) return "another release recorded: " + prepared.dump();
  if (prepared.value("archiveSha256", "") != crypto::sha256_hex(release->package)) return "another archive";
  if (!prepared["media"].is_array() || prepared["media"].size() != 2u) return "not two files";
  for (const Json& file : prepared["media"]) {
    const fs::path path = home / "Documents" / "Zideruduzu" / file.value("path", "");
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "missing " + path.string();
    const std::string bytes = test_support::slurp(path);
    if (crypto::sha256_hex(bytes) != file.value("sha256", "")) return "torn " + path.string();
    if (bytes != release->clip && bytes != release->sampler) return "another release's " + path.string();
  }
  return "";
}

void copy_folders(const fs::path& from, const fs::path& to) {
  for (const char* top : {"Documents", "data", "state"}) {
    fs::remove_all(to / top);
    if (fs::exists(from / top)) {
      fs::copy(from / top, to / top, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }
}

TEST(ReleaseInstallKill, AKillAtAnyStepLeavesThePreviousReleaseOrTheNewOneWhole) {
  Home home;
  test_support::TempDir work;
  const std::vector<Release> releases = {make_release(work.path(), "spring-2027"),
                                         make_release(work.path(), "autumn-2027")};
  const ScriptedServer* self = nullptr;
  ScriptedServer server([&](const SeenRequest& r) -> ScriptedAnswer {
    for (const Release& release : releases) {
      if (r.target == "/v1/releases/" + release.id) {
        const Json description = {
            {"format", "zideruduzu-content-release"},
            {"version", 1},
            {"releaseId", release.id},
            {"user", {{"name", "Pat"}}},
            {"release", {{"title", release.id}}},
            {"show", {{"title", release.id}}},
            {"archive",
             {{"url", self->url("/files/" + release.id + "/archive.zip")},
              {"sha256", crypto::sha256_hex(release.package)},
              {"size", release.package.size()}}},
            {"media", Json::array({{{"url", self->url("/files/" + release.id + "/sampler")},
                                    {"sha256", crypto::sha256_hex(release.sampler)},
                                    {"size", release.sampler.size()},
                                    {"extension", "mp3"}}})}};
        return http_answer(200, description.dump());
      }
      if (r.target == "/files/" + release.id + "/archive.zip") return ranged(r, release.package);
      if (r.target == "/files/" + release.id + "/sampler") return ranged(r, release.sampler);
    }
    return http_answer(404, "");
  });
  self = &server;
  auto env = home.environment();
  env["ZIDERUDUZU_CONTENT367_URL"] = server.url("");

  // The previous release, installed whole.
  const ChildEnd first = run_child(env, releases[0].id, 0);
  ASSERT_EQ(first.code, 0) << first.out;
  ASSERT_EQ(recorded_release(home.root, releases), "");
  copy_folders(home.root, work.path());

  constexpr long kMaxSteps = 400;
  long step = 1;
  for (; step <= kMaxSteps; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    copy_folders(work.path(), home.root);
    const ChildEnd end = run_child(env, releases[1].id, step);
    const bool finished = !end.killed;
    if (finished) {
      ASSERT_EQ(end.code, 0) << end.out;
    }

    Program program({}, home.environment());
    ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
    // The media library's staging is swept beside the start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!leftovers(home.root).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(quit_and_drain(program), 0) << program.diagnostics();
    EXPECT_EQ(leftovers(home.root), std::vector<std::string>{});
    EXPECT_EQ(recorded_release(home.root, releases), "");
    if (finished) {
      EXPECT_EQ(json::parse(test_support::slurp(home.root / "data" / "com.zideruduzu.desktop" / "content367" /
                                                "prepared.json"))
                    ->value("releaseId", ""),
                releases[1].id);
      break;
    }
  }
  EXPECT_GT(step, 1);  // the install took steps
  EXPECT_LE(step, kMaxSteps);
}

}  // namespace
}  // namespace zdz::e2e
