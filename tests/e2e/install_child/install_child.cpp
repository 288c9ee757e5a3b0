// A content release preparation in a process of its own, for the test that kills one
// at each step of the install: the program's command through the fake desktop, over a
// file seam that counts every change to disk from the moment the install begins (its
// staging folder) and, at the change numbered on the command line, kills the process
// before making it, as a power cut or a `kill -9` would.
//
//   install_child <release id> <step to die at, 0 for none>
//
// The folders come from HOME and the XDG variables, the content service from its
// variable, as for the program. Prints "steps <n>" and the command's answer, and exits
// 0 when the preparation succeeded.

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "content/content.hpp"
#include "core/file_ops_forwarding.hpp"
#include "core/json.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "media/media_states.hpp"
#include "shell/dispatch.hpp"

namespace {

using namespace zdz;
namespace fs = std::filesystem;

class KillingFileOps : public files::ForwardingFileOps {
 public:
  explicit KillingFileOps(long die_at) : ForwardingFileOps(files::real_file_ops()), die_at_(die_at) {}

  long steps() const { return steps_.load(); }

  files::IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    if (changes(flags)) step();
    return ForwardingFileOps::open(path, flags, mode);
  }
  files::IoResult<int> open_without_links(const fs::path& path, int flags) override {
    if (changes(flags)) step();
    return inner().open_without_links(path, flags);
  }
  files::IoResult<int> open_beneath(int folder_fd, const fs::path& relative, int flags) override {
    if (changes(flags)) step();
    return ForwardingFileOps::open_beneath(folder_fd, relative, flags);
  }
  files::IoResult<int> open_unnamed(const fs::path& folder, mode_t mode) override {
    step();
    return inner().open_unnamed(folder, mode);
  }
  files::IoResult<void> link_unnamed(int fd, const fs::path& new_path) override {
    step();
    return inner().link_unnamed(fd, new_path);
  }
  files::IoResult<std::size_t> write(int fd, const void* data, std::size_t size) override {
    step();
    return ForwardingFileOps::write(fd, data, size);
  }
  files::IoResult<void> fsync(int fd) override {
    step();
    return ForwardingFileOps::fsync(fd);
  }
  files::IoResult<void> ftruncate(int fd, std::uint64_t size) override {
    step();
    return ForwardingFileOps::ftruncate(fd, size);
  }
  files::IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    step();
    return ForwardingFileOps::rename(from, to);
  }
  files::IoResult<void> rename_noreplace(const fs::path& from, const fs::path& to) override {
    step();
    return ForwardingFileOps::rename_noreplace(from, to);
  }
  files::IoResult<void> link(const fs::path& existing, const fs::path& new_path) override {
    step();
    return ForwardingFileOps::link(existing, new_path);
  }
  files::IoResult<void> unlink(const fs::path& path) override {
    step();
    return ForwardingFileOps::unlink(path);
  }
  files::IoResult<void> mkdir(const fs::path& path, mode_t mode) override {
    if (path.filename().native().starts_with(".content367-stage-")) counting_ = true;
    step();
    return ForwardingFileOps::mkdir(path, mode);
  }
  files::IoResult<void> rmdir(const fs::path& path) override {
    step();
    return ForwardingFileOps::rmdir(path);
  }

 private:
  static bool changes(int flags) { return (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0; }
  void step() {
    if (!counting_) return;
    if (++steps_ == die_at_) ::kill(::getpid(), SIGKILL);
  }

  const long die_at_;
  std::atomic<bool> counting_{false};
  std::atomic<long> steps_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto seam = std::make_shared<KillingFileOps>(std::atol(argv[2]));
  desktop::AppBuilder builder;
  builder.info(desktop::AppInfo{"com.zideruduzu.desktop", "Zideruduzu", "0.0.1", {}});
  builder.manage(std::shared_ptr<files::FileOps>(seam));
  content::manage_content_states(builder);
  media::manage_media_states(builder);
  builder.invoke_handler(shell::invoke_handler);
  auto desk = desktop::fake::FakeDesktop::start(std::move(builder));
  if (!desk) {
    std::fprintf(stderr, "%s\n", desk.error().c_str());
    return 2;
  }
  if (!(*desk)->create_window({})) return 2;
  const auto reply =
      (*desk)->invoke("native_content367_prepare", Json{{"token", "child-token"}, {"releaseId", argv[1]}});
  std::printf("steps %ld\n%s\n", seam->steps(), json::write_compact(reply.value).c_str());
  std::fflush(stdout);
  return reply.ok ? 0 : 1;
}
