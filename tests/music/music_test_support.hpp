#pragma once
// Shared fixture of the music tests: a temporary home with a local folder, a media
// root and folders for libraries, and a MusicApp over them that records the files it
// was asked to allow.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_ops_forwarding.hpp"
#include "music/music.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zdz::music::testing {

namespace fs = std::filesystem;

using test_support::TempDir;

inline void write_file(const fs::path& path, std::string_view bytes) {
  test_support::put_making_folders(path, bytes);
}
inline std::string read_file(const fs::path& path) { return test_support::slurp(path); }

// Bytes that differ from block to block, so a fingerprint of the wrong block differs.
inline std::string pattern_bytes(std::size_t size, unsigned seed = 3) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed + i / 65536) % 251);
  return out;
}

// Names of the entries of a folder that a crashed or failed write would leave.
inline std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".part") || name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Refuses to open one path (EACCES), as a file without read permission does for any
// user, root included.
class RefusedOpen final : public files::ForwardingFileOps {
 public:
  explicit RefusedOpen(fs::path refused)
      : ForwardingFileOps(files::real_file_ops()), refused_(std::move(refused)) {}
  files::IoResult<int> open(const fs::path& path, int flags, mode_t mode = 0644) override {
    if (path == refused_) return tl::unexpected(files::io_error_from_errno(EACCES));
    return ForwardingFileOps::open(path, flags, mode);
  }

 private:
  fs::path refused_;
};

// Appends to one file while it is read through its second descriptor: a source that is
// still being written when it is copied (its first opening is the check before the copy).
class GrowingSource final : public files::ForwardingFileOps {
 public:
  explicit GrowingSource(fs::path source)
      : ForwardingFileOps(files::real_file_ops()), source_(std::move(source)) {}
  files::IoResult<int> open(const fs::path& path, int flags, mode_t mode = 0644) override {
    auto fd = ForwardingFileOps::open(path, flags, mode);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd && path == source_ && ++opened_ == 2) watched_ = *fd;
    return fd;
  }
  files::IoResult<std::size_t> read(int fd, void* buffer, std::size_t size) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (fd == watched_) {
        watched_ = -1;
        std::ofstream(source_, std::ios::binary | std::ios::app) << "more";
      }
    }
    return ForwardingFileOps::read(fd, buffer, size);
  }

 private:
  fs::path source_;
  std::mutex mutex_;
  int opened_ = 0;
  int watched_ = -1;
};

// A drive of its own: a small tmpfs mounted at a folder, as a stick on a fixed mount
// point. Unmounting leaves the folder, empty, on the disk below; each mount is a new
// device. Gone with the object.
class TmpfsDrive {
 public:
  explicit TmpfsDrive(fs::path at) : at_(std::move(at)) { fs::create_directories(at_); }
  ~TmpfsDrive() {
    while (mounted_ > 0) unmount();
  }
  TmpfsDrive(const TmpfsDrive&) = delete;
  TmpfsDrive& operator=(const TmpfsDrive&) = delete;

  // Empty when mounted, else why not (a test without the right to mount skips).
  std::string mount() {
    if (::mount("zdz-music", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") != 0)
      return std::strerror(errno);
    ++mounted_;
    return {};
  }
  void unmount() {
    if (mounted_ > 0 && ::umount2(at_.c_str(), MNT_DETACH) == 0) --mounted_;
  }
  const fs::path& path() const { return at_; }

 private:
  fs::path at_;
  int mounted_ = 0;
};

class MusicFixture : public ::testing::Test {
 protected:
  MusicFixture() {
    app_.file_ops = &files::real_file_ops();
    app_.state = new_music_state();
    app_.local_data_dir = [this]() -> Result<fs::path> { return local(); };
    app_.media_root = [this]() -> Result<fs::path> { return media_root(); };
    app_.virtualdj_candidates = [this] {
      return std::vector<fs::path>{home_.path() / "Documents" / "VirtualDJ",
                                   home_.path() / "data" / "VirtualDJ"};
    };
    app_.allow_file = [this](const fs::path& file) -> Result<void> {
      std::lock_guard<std::mutex> lock(mutex_);
      if (refuse_grants_) return fail(std::string("scope refused"));
      allowed_.push_back(file);
      return {};
    };
  }

  fs::path local() const { return home_.path() / "state" / "app"; }
  fs::path media_root() const { return home_.path() / "Documents" / "Zideruduzu"; }
  fs::path drive(std::string_view name = "drive") const { return home_.path() / "mnt" / name; }
  fs::path libraries_path() const { return local() / "music-state" / "libraries.json"; }
  std::vector<fs::path> allowed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return allowed_;
  }

  TempDir home_{"zdz-music"};
  MusicApp app_;
  std::mutex mutex_;
  bool refuse_grants_ = false;
  std::vector<fs::path> allowed_;
};

}  // namespace zdz::music::testing
