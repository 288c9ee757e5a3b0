// A writer killed at any step of its file work leaves nothing or the whole package at
// the destination, with nothing beside it where the folder takes unnamed files.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "core/file_ops_forwarding.hpp"
#include "media/media_package.hpp"
#include "package_support.hpp"
#include "support/files.hpp"
#include "support/killing_file_ops.hpp"
#include "support/temp_dir.hpp"

namespace zdz::media {
namespace {

// Kills the process at its n-th call of the writer's operations.
class KillAt final : public files::ForwardingFileOps {
 public:
  // Only the operations overridden below are counted; others go to the real ones unnoticed.
  // Counting starts at 1, so n = -1 never matches.
  explicit KillAt(int n) : files::ForwardingFileOps(files::real_file_ops()), n_(n) {}
  files::IoResult<int> open(const fs::path& p, int f, mode_t m) override {
    // The comma runs tick() before the real call. A kill at call n thus leaves n - 1 calls done
    // and the n-th not begun.
    return tick(), Fwd::open(p, f, m);
  }
  files::IoResult<std::size_t> read(int fd, void* b, std::size_t s) override {
    return tick(), Fwd::read(fd, b, s);
  }
  files::IoResult<std::size_t> write(int fd, const void* d, std::size_t s) override {
    return tick(), Fwd::write(fd, d, s);
  }
  files::IoResult<void> fsync(int fd) override { return tick(), Fwd::fsync(fd); }
  files::IoResult<void> close(int fd) override { return tick(), Fwd::close(fd); }
  files::IoResult<void> link(const fs::path& a, const fs::path& b) override {
    return tick(), Fwd::link(a, b);
  }
  files::IoResult<void> unlink(const fs::path& p) override { return tick(), Fwd::unlink(p); }
  int calls() const { return count_; }

 private:
  using Fwd = files::ForwardingFileOps;
  void tick() {
    // SIGKILL cannot be caught, so no destructor or other cleanup runs, and the folder stays
    // exactly as the last finished call left it.
    if (++count_ == n_) ::raise(SIGKILL);
  }
  int n_;
  int count_ = 0;
};

// Where the folder takes unnamed files the writer leaves no name at all; through a
// seam without them, at most its temporary "<uuid>.part".
TEST(PackageCrash, KilledWriterLeavesNothingOrTheWholePackage) {
  test_support::TempDir dir;
  test_support::put_making_folders(dir.path() / "src" / "a.mp4", std::string(600000, 'a'));
  test_support::put_making_folders(dir.path() / "src" / "b.mp3", "bbb");
  const std::vector<PackageFileRecord> items = {{dir.path() / "src" / "a.mp4", "Show/a.mp4", {}},
                                                {dir.path() / "src" / "b.mp3", "Show/b.mp3", {}}};
  // Whether unnamed files work depends on the file system, so it is tried in the very folder that
  // will hold the outputs.
  bool unnamed_here = false;
  if (auto fd = files::real_file_ops().open_unnamed(dir.path()); fd) {
    (void)files::real_file_ops().close(*fd);
    unnamed_here = true;
  }
  struct Route {
    const char* what;
    std::function<std::unique_ptr<files::FileOps>(int)> seam;  // kills at call n (0: never)
    std::size_t max_parts;
  };
  // A seam made with 0 only counts. max_parts is the number of leftover temporary files allowed:
  // one for the named route, none for the unnamed route unless this folder does not take unnamed
  // files.
  const Route routes[] = {
      {"named temporary file", [](int n) { return std::make_unique<KillAt>(n == 0 ? -1 : n); }, 1},
      {"unnamed file", [](int n) { return std::make_unique<test_support::KillingFileOps>(n); },
       unnamed_here ? 0u : 1u},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.what);
    const fs::path probe = dir.path() / "probe";
    // The folder is emptied for each route, so a show.zip from the route before cannot change the
    // steps being counted.
    fs::remove_all(probe);
    fs::create_directories(probe);
    auto counter = route.seam(0);
    ASSERT_TRUE(media_package_write_zip(*counter, nullptr, probe / "show.zip", items, {}, std::nullopt));
    int total = 0;
    // Just one of the two casts fits, depending on the route; the other gives null and leaves
    // total alone.
    if (auto* named = dynamic_cast<KillAt*>(counter.get())) total = named->calls();
    if (auto* unnamed = dynamic_cast<test_support::KillingFileOps*>(counter.get())) total = unnamed->calls();
    // With a total of 0 the loop below would pass without having killed anything.
    ASSERT_GT(total, 10);

    for (int n = 1; n <= total; ++n) {
      const fs::path out = dir.path() / ("out" + std::to_string(n));
      fs::remove_all(out);
      fs::create_directories(out);
      // The child writes and dies while the parent looks at what is left. Each step gets a new
      // folder, so leftovers of one kill are not counted for the next.
      const pid_t pid = ::fork();
      if (pid == 0) {
        auto killer = route.seam(n);
        auto written = media_package_write_zip(*killer, nullptr, out / "show.zip", items, {}, std::nullopt);
        ::_exit(written ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A child that gets through exits with 0 or 1 and fails here. This proves that each n up to
      // total really hit a step of the writer.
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
      EXPECT_LE(parts, route.max_parts) << n;
      // Having no package is a good outcome at any step. Once the final name exists, though, the
      // archive must be whole, and unzip checks every entry against its checksum.
      if (package) {
        auto tested = testing::run_command("unzip -tq " + testing::quoted((out / "show.zip").string()));
        EXPECT_EQ(tested.status, 0) << n << ": " << tested.out;
      }
    }
  }
}

}  // namespace
}  // namespace zdz::media
