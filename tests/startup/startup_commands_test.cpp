// The start-up check through the program's command table, with the real media library,
// local store and entity files on a temporary user profile: begin and poll to the end,
// a damaged saved-data file, a media file that cannot be read, and a second launch that
// reads nothing again.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/json.hpp"
#include "startup/startup_program_support.hpp"

namespace zdz::shell {
namespace {

using test_support::Launch;
using test_support::Profile;
using test_support::put;
using test_support::RefusingFileOps;

std::string compact(const Json& value) { return json::write_compact(value); }

class StartupCommands : public ::testing::Test {
 protected:
  Profile profile;
  RefusingFileOps fs;
};

TEST_F(StartupCommands, FirstLaunchPreparesTheComputerAndASecondLaunchReadsNothingAgain) {
  const fs::path intro = profile.media() / "Themes" / "intro.mp4";
  const fs::path buzz = profile.media() / "Sound Effects" / "buzz.wav";
  put(intro, std::string(300000, 'i'));
  put(buzz, "buzz");
  {
    Launch launch(fs);
    desktop::InvokeReply idle = launch.call("native_startup_status");
    ASSERT_TRUE(idle.ok);
    EXPECT_EQ(
        compact(idle.value),
        R"({"phase":"idle","detail":"Waiting to prepare this computer","checked":0,"total":0,"bytes":0,)"
        R"("error":null,"warnings":[],"repairEntity":null})");
    desktop::InvokeReply fast = launch.call("native_startup_can_fast_launch");
    ASSERT_TRUE(fast.ok) << fast.value.dump();
    // The standard identity keeps the partitioned store, which no run has made yet.
    EXPECT_EQ(fast.value, Json(false));

    desktop::InvokeReply begun = launch.call("native_startup_begin", {{"retry", nullptr}});
    ASSERT_TRUE(begun.ok) << begun.value.dump();
    EXPECT_TRUE(begun.value["phase"] == "preparing" || begun.value["phase"] == "ready") << begun.value.dump();

    Json done = launch.poll_until_done();
    EXPECT_EQ(done["phase"], "ready") << done.dump();
    EXPECT_EQ(done["detail"], "Local folders and files are ready");
    // Every class of the flat library, every class of the partitioned store made from
    // it, then two media files.
    EXPECT_EQ(done["checked"], 120 + 120 + 2);
    EXPECT_EQ(done["bytes"], 300000 + 4);
    EXPECT_TRUE(fs::is_directory(profile.media() / "Clues & Categories"));
    EXPECT_TRUE(fs::exists(profile.record()));

    // Begin again without retry: the same finished report.
    EXPECT_EQ(compact(launch.call("native_startup_begin").value), compact(done));
  }
  {
    Launch second(fs);
    ASSERT_TRUE(second.call("native_startup_begin", {{"retry", false}}).ok);
    Json done = second.poll_until_done();
    EXPECT_EQ(done["phase"], "ready") << done.dump();
    // The partitioned store is active: its classes, then the media files.
    EXPECT_EQ(done["checked"], 120 + 2);
    EXPECT_EQ(done["bytes"], 0);
    EXPECT_EQ(second.call("native_startup_can_fast_launch").value, Json(true));
    EXPECT_EQ(fs.opened(intro), 1) << "an unchanged media file was opened again";
    EXPECT_EQ(fs.opened(buzz), 1) << "an unchanged media file was opened again";
  }
}

TEST_F(StartupCommands, DamagedSavedDataEndsInErrorWithTheStoresSentence) {
  put(profile.library() / "Team.json", "[{\"id\":");
  fs::create_directories(profile.media());
  Launch launch(fs);
  EXPECT_EQ(launch.call("native_startup_can_fast_launch").value, Json(false));  // nothing migrated yet
  ASSERT_TRUE(launch.call("native_startup_begin").ok);
  Json done = launch.poll_until_done();
  EXPECT_EQ(done["phase"], "error") << done.dump();
  const std::string error = done["error"].get<std::string>();
  EXPECT_EQ(error.rfind("Saved data " + (profile.library() / "Team.json").string() + " is unreadable: ", 0),
            0u)
      << error;
  EXPECT_EQ(error.back(), '.');
  EXPECT_EQ(done["repairEntity"], "Team");
  EXPECT_EQ(done["detail"], "Checking saved data: Team");

  // A damaged session file keeps it false.
  put(profile.library() / "GameSession.json", "{");
  EXPECT_EQ(launch.call("native_startup_can_fast_launch").value, Json(false));

  // After an error, begin starts a new run, which fails the same way until repaired.
  put(profile.library() / "Team.json", "[]");
  put(profile.library() / "GameSession.json", "[]");
  ASSERT_TRUE(launch.call("native_startup_begin").ok);
  EXPECT_EQ(launch.poll_until_done()["phase"], "ready");
}

TEST_F(StartupCommands, MediaFileThatCannotBeReadIsAWarningAndRegistrationClearsIt) {
  const fs::path locked = profile.media() / "Game Media" / "locked.mp4";
  put(locked, "secret");
  put(profile.media() / "Game Media" / "open.mp4", "open");
  fs.refuse(locked, EACCES);
  Launch launch(fs);
  ASSERT_TRUE(launch.call("native_startup_begin", {{"retry", true}}).ok);
  Json done = launch.poll_until_done();
  EXPECT_EQ(done["phase"], "ready") << done.dump();
  EXPECT_EQ(done["detail"], "Local files checked; 1 media files need attention");
  EXPECT_EQ(compact(done["warnings"]),
            R"([{"path":")" + locked.string() +
                R"(","name":"locked.mp4","message":"Cannot open this file: Permission denied (os error 13). )"
                R"(Check access or upload a replacement."}])");
  EXPECT_EQ(done["error"], nullptr);

  // The media library registers the file: its warning goes.
  media::clear_startup_warnings(launch.media_app(), locked);
  EXPECT_EQ(launch.call("native_startup_status").value["warnings"], Json::array());
}

TEST_F(StartupCommands, RetryMustBeABoolean) {
  Launch launch(fs);
  for (const Json& bad : {Json(1), Json("yes"), Json::object()}) {
    desktop::InvokeReply reply = launch.call("native_startup_begin", {{"retry", bad}});
    ASSERT_FALSE(reply.ok) << bad.dump();
    const std::string text = reply.value.get<std::string>();
    EXPECT_EQ(text.rfind("invalid args `retry` for command `native_startup_begin`: invalid type: ", 0), 0u)
        << text;
  }
  EXPECT_EQ(launch.call("native_startup_status").value["phase"], "idle");
}

TEST_F(StartupCommands, MissingMediaFolderMakesFastLaunchFalse) {
  Launch launch(fs);
  EXPECT_EQ(launch.call("native_startup_can_fast_launch").value, Json(false));
  EXPECT_FALSE(fs::exists(profile.media())) << "the test must create nothing";
}

}  // namespace
}  // namespace zdz::shell
