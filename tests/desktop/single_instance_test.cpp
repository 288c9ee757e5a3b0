// One running process per identifier: real Unix sockets and lock files in a temporary
// folder.

#include "desktop/single_instance.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "desktop/fake/fake_desktop.hpp"
#include "support/temp_dir.hpp"

namespace zdz::desktop {
namespace {

namespace fs = std::filesystem;

// These tests claim an identifier in a temporary folder and check who becomes the server and who
// hands its arguments over. The first claim gets a server that passes later arguments to its
// callback; a later claim with the same folder and identifier gets `handed_over` and no server.
// `Inbox` collects what arrives, and because delivery is not tied to the claiming call, tests wait
// for it before looking. The last test goes through `AppBuilder`, where the claim happens during
// `build`.
struct TempFolder : zdz::test_support::TempDir {
  TempFolder() : TempDir("zdz-single") {}
};

struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<HandOver> got;
  // The callback keeps a pointer to this Inbox, so the Inbox must be declared before the server
  // that holds it, and so be destroyed after it.
  std::function<void(HandOver)> sink() {
    return [this](HandOver h) {
      std::lock_guard<std::mutex> lock(mutex);
      got.push_back(std::move(h));
      cv.notify_all();
    };
  }
  // The count is checked before sleeping, so a hand-over that came earlier is not missed. False
  // means ten seconds passed without enough of them.
  bool wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

TEST(SingleInstance, ALaterClaimHandsItsArgumentsToTheFirst) {
  TempFolder tmp;
  fs::path folder = tmp.path / "runtime" / "nested";
  Inbox inbox;
  auto first = claim_single_instance(folder, "com.example.app", HandOver{}, inbox.sink());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->server);
  EXPECT_FALSE(first->handed_over);
  // The claim creates the missing nested folder, open to its owner alone (0700); the socket below
  // is 0600.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(first->server->socket_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Arguments that are easily damaged on the way: one with a space, one with a zero byte inside,
  // and an empty one at the end. The length 7 is given because a plain C string would stop after
  // "bin".
  HandOver mine{{"--flag", "two words", std::string("bin\0ary", 7), ""}, "/home/user/shows"};
  auto second =
      claim_single_instance(folder, "com.example.app", mine, [](HandOver) { FAIL() << "not the first"; });
  ASSERT_TRUE(second) << second.error();
  // A clean hand-over has no server and no `problem` text.
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->server);
  EXPECT_FALSE(second->problem) << *second->problem;
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0], mine);

  // Another identifier is another program.
  auto other = claim_single_instance(folder, "com.example.other", HandOver{}, [](HandOver) {});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->server);

  // Garbage on the socket is dropped and the next hand-over still arrives.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path fits, since the server has already bound its socket to it.
  std::strcpy(address.sun_path, first->server->socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::write(fd, "GARBAGE-GARBAGE", 15), 15);
  ::close(fd);
  auto third = claim_single_instance(folder, "com.example.app", HandOver{{"3"}, "/"}, [](HandOver) {});
  ASSERT_TRUE(third && third->handed_over && !third->problem);
  // Two entries are expected, from `mine` and the third claim. Had the garbage been delivered, it
  // would have taken index 1.
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got[1].args, std::vector<std::string>{"3"});

  // When the first ends, the name is free again and its socket is gone.
  fs::path socket = first->server->socket_path();
  // The path was copied out beforehand because the reset destroys the object that holds it.
  first->server.reset();
  EXPECT_FALSE(fs::exists(socket));
  auto next = claim_single_instance(folder, "com.example.app", HandOver{}, [](HandOver) {});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->server);
}

TEST(SingleInstance, AProcessThatDiedLeavesAStaleSocketTheNextOneReplaces) {
  TempFolder tmp;
  fs::path lock = tmp.path / "com.example.app.lock";
  fs::path socket = tmp.path / "com.example.app.sock";
  // The child uses this pipe to tell the parent that it holds the lock and is listening.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The dying holder: lock and socket taken with plain calls, then killed.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    // `_exit` ends the child without running the destructors it shares with the parent, such as
    // the one for the temporary folder.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(2);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(s, 1) != 0)
      ::_exit(3);
    // Sent only after `listen`, so the kill cannot come before the lock and the socket exist.
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(4);
    while (true) ::pause();
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::kill(child, SIGKILL);
  // `kill` only sends the signal. Waiting for the child ensures it is gone and its lock released
  // before the next claim.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(fs::exists(socket)) << "the killed holder leaves its socket behind";

  Inbox inbox;
  // The lock decides, not the socket file: the file is still there, but the lock is free, so this
  // claim becomes the server.
  auto first = claim_single_instance(tmp.path, "com.example.app", HandOver{}, inbox.sink());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->server);
  // A hand-over that arrives shows the socket was really replaced, not just left in place.
  auto second = claim_single_instance(tmp.path, "com.example.app", HandOver{{"again"}, "/"}, [](HandOver) {});
  ASSERT_TRUE(second && second->handed_over && !second->problem);
  ASSERT_TRUE(inbox.wait_for(1));
}

TEST(SingleInstance, RefusesAFolderItCannotUseWithASentence) {
  TempFolder tmp;
  fs::path file = tmp.path / "not-a-folder";
  {
    // An empty regular file stands where the folder should be.
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  auto refused = claim_single_instance(file, "com.example.app", HandOver{}, [](HandOver) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("No folder for the single-instance socket: ", 0), 0u) << refused.error();

  // 120 characters are fine for a folder name but more than a Unix socket address can hold, 108
  // bytes on Linux.
  fs::path deep = tmp.path / std::string(120, 'x');
  auto too_long = claim_single_instance(deep, "com.example.app", HandOver{}, [](HandOver) {});
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().find("is too long for this system."), std::string::npos) << too_long.error();
}

TEST(SingleInstance, TheApplicationHandsOverWhileBuildingAndTheFirstHearsOnItsMainThread) {
  TempFolder tmp;
  std::mutex mutex;
  std::condition_variable cv;
  // Holds the arguments heard and whether the callback ran on the main thread. It is filled on
  // another thread, hence the mutex.
  std::optional<std::pair<std::vector<std::string>, bool>> heard;
  AppBuilder first;
  first.info(AppInfo{"com.example.app", "App", "1.0.0", {}});
  first.single_instance(
      [&](App& app, std::vector<std::string> args, std::string) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.emplace(std::move(args), app.on_main_thread());
        cv.notify_all();
      },
      SingleInstanceOptions{{}, "/", tmp.path});
  // The first application must be running before the second is built, so that the name is taken
  // and its main thread can serve the callback.
  auto running = fake::FakeDesktop::start(std::move(first));
  ASSERT_TRUE(running) << running.error();

  AppBuilder second;
  second.info(AppInfo{"com.example.app", "App", "1.0.0", {}});
  second.single_instance([](App&, std::vector<std::string>, std::string) {},
                         SingleInstanceOptions{{"--corva-setup-game-display", "x"}, "/tmp", tmp.path});
  // Handing over is a success without an application: `build` returns no error, but `app` is empty
  // and there is nothing to run.
  auto built = second.build(std::make_unique<fake::FakeBackend>());
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->handed_over);
  EXPECT_FALSE(built->app);

  std::unique_lock<std::mutex> lock(mutex);
  // The condition also covers a callback that ran before this wait began.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return heard.has_value(); }));
  EXPECT_EQ(heard->first, (std::vector<std::string>{"--corva-setup-game-display", "x"}));
  EXPECT_TRUE(heard->second);
}

}  // namespace
}  // namespace zdz::desktop
