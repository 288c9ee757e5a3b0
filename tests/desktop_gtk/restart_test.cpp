// Restart by starting the program again in its own process.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop_gtk/harness.hpp"
#include "support/spawn.hpp"

namespace zdz::desktop::gtk::testing {
namespace {

// Spawns the probe with its marker variable removed, waits for exit code 0 and compares the whole
// log. Both lines must carry the pid that spawn returned, so the second run has to replace the
// first within one process.
TEST(Restart, StartsTheSameProgramAgainWithItsArgumentsAndFreesItsLocks) {
  std::filesystem::path folder = make_temp_folder("restart");
  std::string log = (folder / "log").string();
  std::string lock = (folder / "lock").string();
  test_support::SpawnOptions options;
  options.environment = test_support::environment_without({"ZDZ_PROBE_SECOND"});
  // The space in the last argument would show an argument list that was joined and split again.
  const pid_t pid = test_support::spawn({ZDZ_RESTART_PROBE, log, lock, "two words"}, options);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test_support::wait_for(pid), 0);

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string args = " [" + log + "] [" + lock + "] [two words]";
  EXPECT_EQ(text.str(),
            "first " + std::to_string(pid) + args + "\nsecond " + std::to_string(pid) + args + "\n");
}

}  // namespace
}  // namespace zdz::desktop::gtk::testing
