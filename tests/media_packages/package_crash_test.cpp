// A writer killed at any step of its file work leaves nothing or the whole package at
// the destination, with at most its temporary "<uuid>.part" beside it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file_ops_forwarding.hpp"
#include "media/media_package.hpp"
#include "package_support.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::media {
namespace {

// Kills the process at its n-th call of the writer's operations.
class KillAt final : public files::ForwardingFileOps {
 public:
  explicit KillAt(int n) : files::ForwardingFileOps(files::real_file_ops()), n_(n) {}
  files::IoResult<int> open(const fs::path& p, int f, mode_t m) override { return tick(), Fwd::open(p, f, m); }
  files::IoResult<std::size_t> read(int fd, void* b, std::size_t s) override { return tick(), Fwd::read(fd, b, s); }
  files::IoResult<std::size_t> write(int fd, const void* d, std::size_t s) override {
    return tick(), Fwd::write(fd, d, s);
  }
  files::IoResult<void> fsync(int fd) override { return tick(), Fwd::fsync(fd); }
  files::IoResult<void> close(int fd) override { return tick(), Fwd::close(fd); }
  files::IoResult<void> link(const fs::path& a, const fs::path& b) override { return tick(), Fwd::link(a, b); }
  files::IoResult<void> unlink(const fs::path& p) override { return tick(), Fwd::unlink(p); }
  int calls() const { return count_; }

 private:
  using Fwd = files::ForwardingFileOps;
  void tick() {
    if (++count_ == n_) ::raise(SIGKILL);
  }
  int n_;
  int count_ = 0;
};

TEST(PackageCrash, KilledWriterLeavesNothingOrTheWholePackage) {
  test_support::TempDir dir;
  test_support::put_making_folders(dir.path() / "src" / "a.mp4", std::string(600000, 'a'));
  test_support::put_making_folders(dir.path() / "src" / "b.mp3", "bbb");
  const std::vector<PackageFileRecord> items = {{dir.path() / "src" / "a.mp4", "Show/a.mp4", {}},
                                                {dir.path() / "src" / "b.mp3", "Show/b.mp3", {}}};
  KillAt counter(-1);
  const fs::path probe = dir.path() / "probe";
  fs::create_directories(probe);
  ASSERT_TRUE(media_package_write_zip(counter, nullptr, probe / "show.zip", items, {}, std::nullopt));
  const int total = counter.calls();
  ASSERT_GT(total, 10);

  for (int n = 1; n <= total; ++n) {
    const fs::path out = dir.path() / ("out" + std::to_string(n));
    fs::create_directories(out);
    const pid_t pid = ::fork();
    if (pid == 0) {
      KillAt killer(n);
      auto written = media_package_write_zip(killer, nullptr, out / "show.zip", items, {}, std::nullopt);
      ::_exit(written ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << n;
    std::size_t parts = 0;
    bool package = false;
    for (const auto& name : test_support::names_in(out)) {
      if (name == "show.zip") {
        package = true;
      } else {
        EXPECT_TRUE(name.ends_with(".part")) << n << ": " << name;
        ++parts;
      }
    }
    EXPECT_LE(parts, 1u) << n;
    if (package) {
      auto tested = testing::run_command("unzip -tq " + testing::quoted((out / "show.zip").string()));
      EXPECT_EQ(tested.status, 0) << n << ": " << tested.out;
    }
  }
}

}  // namespace
}  // namespace zdz::media
