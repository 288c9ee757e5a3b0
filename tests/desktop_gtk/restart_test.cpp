// Restart by starting the program again in its own process.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop_gtk/harness.hpp"

namespace zdz::desktop::gtk::testing {
namespace {

TEST(Restart, StartsTheSameProgramAgainWithItsArgumentsAndFreesItsLocks) {
  std::filesystem::path folder = make_temp_folder("restart");
  std::string log = (folder / "log").string();
  std::string lock = (folder / "lock").string();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("ZDZ_PROBE_SECOND");
    execl(ZDZ_RESTART_PROBE, ZDZ_RESTART_PROBE, log.c_str(), lock.c_str(), "two words",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string args = " [" + log + "] [" + lock + "] [two words]";
  EXPECT_EQ(text.str(),
            "first " + std::to_string(pid) + args + "\nsecond " + std::to_string(pid) + args + "\n");
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
