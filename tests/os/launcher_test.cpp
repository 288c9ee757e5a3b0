// Starting a saved game's program: in its folder, in a session of its own, with quiet
// standard streams and none of our descriptors, reaped when it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "os/os.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace zdz::os {
namespace {

TEST(SystemLauncher, StartsTheProgramDetachedInItsFolder) {
  test_support::TempDir dir{"zdz-launch"};
  const auto folder = dir.path / "game folder";
  const auto program = folder / "game";
  const auto report = dir.path / "report";
  const auto ours_file = dir.path / "ours";
  test_support::put(ours_file, "x");
  // The shell's own descriptors, seen from outside it, and where each leads.
  test_support::put_making_folders(
      program, "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + report.string() +
                   ".fds'\n{ pwd; ps -o sid= -p $$; echo $$; } > '" + report.string() + ".tmp'\nmv '" +
                   report.string() + ".tmp' '" + report.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  // A descriptor of ours without close-on-exec must not reach the game.
  const int ours = ::open(ours_file.c_str(), O_RDONLY);
  ASSERT_GE(ours, 3);
  ASSERT_TRUE(system_launcher()->launch(program, folder));
  test_support::wait_until([&] { return std::filesystem::exists(report); }, std::chrono::seconds(20),
                           std::chrono::milliseconds(20));
  ::close(ours);
  ASSERT_TRUE(std::filesystem::exists(report));
  std::istringstream lines(test_support::slurp(report));
  std::string cwd, sid, pid;
  std::getline(lines, cwd);
  std::getline(lines, sid);
  std::getline(lines, pid);
  EXPECT_EQ(cwd, folder.string());
  EXPECT_EQ(std::stoi(sid), std::stoi(pid));  // its own session
  std::istringstream fds(test_support::slurp(report.string() + ".fds"));
  std::string target;
  int standard = 0;
  while (std::getline(fds, target)) {
    EXPECT_NE(target, ours_file.string());
    if (target == "/dev/null") ++standard;
  }
  EXPECT_GE(standard, 2);  // input and error (output goes to the listing)

  const auto missing = system_launcher()->launch(dir.path / "missing", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zdz::os
