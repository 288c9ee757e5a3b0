// The start-up check of the built program, driven from outside like the front end does
// it: begin, then poll the status until the run has ended.

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/program.hpp"
#include "support/wait.hpp"

namespace zdz::e2e {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Folders {
  const Home& home;
  fs::path media() const { return home.root / "Documents" / "Zideruduzu"; }
  fs::path library() const { return home.root / "data" / "com.zideruduzu.desktop" / "local-first"; }
  fs::path local() const { return home.root / "state" / "com.zideruduzu.desktop"; }
};

// One running program and the page's calls to it.
class Page {
 public:
  explicit Page(const Home& home) : program_({}, home.environment()) {
    started_ = program_.until("window", "created").has_value();
  }
  ~Page() {
    program_.send(Json{{"op", "quit"}});
    program_.wait();
  }
  bool started() const { return started_; }
  Program& program() { return program_; }

  // The reply line to one call.
  Json call(const std::string& cmd, Json args = Json::object()) {
    const int id = ++last_id_;
    program_.send(invoke_line(id, cmd, std::move(args)));
    auto line = program_.until("reply", Json(id));
    return line ? *line : Json{{"no_reply", id}};
  }
  // Polls the status until the phase is "ready" or "error"; the last status value.
  Json poll_until_done() {
    Json last{{"timed_out", true}};
    test_support::wait_until(
        [&] {
          Json reply = call("native_startup_status");
          if (!reply.value("ok", false)) {
            last = std::move(reply);
            return true;
          }
          const Json& value = reply["value"];
          if (value["phase"] != "ready" && value["phase"] != "error") return false;
          last = value;
          return true;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(10));
    return last;
  }

 private:
  Program program_;
  bool started_ = false;
  int last_id_ = 0;
};

TEST(StartupCheck, BeginAndPollUntilReadyThenASecondLaunchSkipsEveryFile) {
  Home home;
  Folders at{home};
  put(at.media() / "Themes" / "intro.mp4", std::string(400000, 'i'));
  put(at.media() / "Music" / "theme.mp3", "mp3!");
  put(at.library() / "Team.json", R"([{"id":"t1","name":"Red"}])");
  {
    Page page(home);
    ASSERT_TRUE(page.started()) << page.program().diagnostics();
    Json idle = page.call("native_startup_status");
    EXPECT_EQ(idle["value"]["phase"], "idle");
    // The reply keeps the report's own key order.
    const std::string raw = page.program().lines().back();
    EXPECT_EQ(raw,
              R"({"reply":1,"ok":true,"value":{"phase":"idle","detail":"Waiting to prepare this computer",)"
              R"("checked":0,"total":0,"bytes":0,"error":null,"warnings":[],"repairEntity":null}})");
    // The standard identity keeps the partitioned store, which no run has made yet.
    EXPECT_EQ(page.call("native_startup_can_fast_launch")["value"], false);

    Json begun = page.call("native_startup_begin");
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    EXPECT_NE(begun["value"]["phase"], "idle");
    Json done = page.poll_until_done();
    EXPECT_EQ(done["phase"], "ready") << done.dump() << page.program().diagnostics();
    EXPECT_EQ(done["detail"], "Local folders and files are ready");
    // Every class of the flat library (only Team has a file), every class of the
    // partitioned store made from it, then two media files.
    EXPECT_EQ(done["checked"], 120 + 120 + 2);
    EXPECT_EQ(done["bytes"], 26 + 400000 + 4);
    EXPECT_EQ(done["error"], nullptr);
    EXPECT_TRUE(fs::is_directory(at.media() / "Behind the Squares"));
    EXPECT_TRUE(fs::exists(at.local() / "startup-files-0.2.496.json"));
  }
  {
    Page again(home);
    ASSERT_TRUE(again.started()) << again.program().diagnostics();
    ASSERT_EQ(again.call("native_startup_begin", {{"retry", false}})["ok"], true);
    Json done = again.poll_until_done();
    EXPECT_EQ(done["phase"], "ready") << done.dump();
    // The partitioned store is active: its classes are probed, the flat files are not
    // read again, and every media file is skipped.
    EXPECT_EQ(done["checked"], 120 + 2);
    EXPECT_EQ(done["bytes"], 0);
  }
}

TEST(StartupCheck, DamagedEntityFileEndsInErrorWithTheStoresSentence) {
  Home home;
  Folders at{home};
  fs::create_directories(at.media());
  put(at.library() / "FeudFile.json", R"({"id":"f1"})");
  Page page(home);
  ASSERT_TRUE(page.started()) << page.program().diagnostics();
  ASSERT_EQ(page.call("native_startup_begin", {{"retry", true}})["ok"], true);
  Json done = page.poll_until_done();
  EXPECT_EQ(done["phase"], "error") << done.dump();
  const std::string error = done["error"].is_string() ? done["error"].get<std::string>() : "";
  EXPECT_EQ(error.rfind("Saved data " + (at.library() / "FeudFile.json").string() + " is unreadable: ", 0),
            0u)
      << error;
  EXPECT_EQ(done["repairEntity"], "FeudFile");
  EXPECT_EQ(done["detail"], "Checking saved data: FeudFile");
  EXPECT_FALSE(fs::exists(at.media() / "Themes")) << "nothing after the failed step ran";
}

// A file its owner may not read. A test running as root would read it anyway, so the
// program is then started without the capabilities that override file permissions:
// dropping them from this test process's bounding set leaves every later program of
// this process without them (each test runs in a process of its own).
bool make_unreadable(const fs::path& file) {
  if (::chmod(file.c_str(), 0) != 0) return false;
  if (::geteuid() != 0) return true;
  return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

TEST(StartupCheck, MediaFileThatCannotBeReadIsAWarningAndTheCheckStillEndsReady) {
  Home home;
  Folders at{home};
  const fs::path locked = at.media() / "Game Media" / "locked.mp4";
  put(locked, "cannot read me");
  put(at.media() / "Game Media" / "fine.mp4", "fine");
  put(at.media() / "Images" / "empty.png", "");
  ASSERT_TRUE(make_unreadable(locked));
  Page page(home);
  ASSERT_TRUE(page.started()) << page.program().diagnostics();
  ASSERT_EQ(page.call("native_startup_begin")["ok"], true);
  Json done = page.poll_until_done();
  EXPECT_EQ(done["phase"], "ready") << done.dump() << page.program().diagnostics();
  EXPECT_EQ(done["detail"], "Local files checked; 2 media files need attention");
  ASSERT_EQ(done["warnings"].size(), 2u) << done.dump();
  EXPECT_EQ(done["warnings"][0]["path"], locked.string());
  EXPECT_EQ(done["warnings"][0]["name"], "locked.mp4");
  EXPECT_EQ(done["warnings"][0]["message"],
            "Cannot open this file: Permission denied (os error 13). Check access or upload a replacement.");
  EXPECT_EQ(done["warnings"][1]["name"], "empty.png");
  EXPECT_EQ(
      done["warnings"][1]["message"],
      "This file is empty or unavailable. Download it or upload a replacement before playing this cue.");
  EXPECT_EQ(done["checked"], 120 + 120 + 3);

  // Without retry the finished report is answered again, warnings and all.
  Json again = page.call("native_startup_begin");
  EXPECT_EQ(again["value"]["warnings"].size(), 2u);
  EXPECT_EQ(again["value"]["phase"], "ready");
}

}  // namespace
}  // namespace zdz::e2e
