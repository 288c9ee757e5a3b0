// Music jobs at the same time: the one that holds the library lock finishes, the other
// answers busy at once; resolves read a whole library while saves replace it; a
// VirtualDJ lock left poisoned answers its busy sentence.

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "core/file_ops_forwarding.hpp"
#include "music/messages.hpp"
#include "music_test_support.hpp"

namespace zdz::music {
namespace {

using testing::MusicFixture;
using testing::write_file;

// Holds the first folder listing until released, so a scan is caught in the middle.
class HeldListing final : public files::ForwardingFileOps {
 public:
  HeldListing() : ForwardingFileOps(files::real_file_ops()) {}
  // Only the first call waits; later ones find entered_ set and pass straight through. Waiting
  // gives up the mutex, which lets release() set its flag, and the real listing runs after the
  // unlock so that listings do not queue behind each other.
  files::IoResult<std::vector<files::DirEntry>> list_dir(const fs::path& path) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!entered_) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    lock.unlock();
    return ForwardingFileOps::list_dir(path);
  }
  // False when no listing began within 30 seconds, so a scan that never starts fails the test
  // instead of hanging it.
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

using MusicLockTest = MusicFixture;

TEST_F(MusicLockTest, OfTwoRescansAtOnceOneIsBusy) {
  write_file(drive() / "a.mp3", "a");
  ASSERT_TRUE(connect_music_folder(app_, drive(), std::nullopt, std::nullopt));
  HeldListing held;
  // The copy shares the application's state, and with it the library lock; only its file access
  // differs.
  MusicApp slow = app_;
  slow.file_ops = &held;
  auto first = std::async(std::launch::async, [&] { return music_catalog(slow, true); });
  // Once the listing has been entered, the first rescan is known to hold the lock, so the second
  // cannot win by chance.
  ASSERT_TRUE(held.wait_entered());
  auto second = music_catalog(app_, true);
  // Comes before the checks: a failed ASSERT returns at once, and the future's destructor would
  // then wait for a scan still held.
  held.release();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBusy);
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->front().tracks.size(), 1u);
  // Once it is done the lock is free again.
  EXPECT_TRUE(music_catalog(app_, true));
}

TEST_F(MusicLockTest, ResolvesWhileRescansSaveSeeAWholeLibrary) {
  for (int i = 0; i < 40; ++i) write_file(drive() / (std::to_string(i) + ".mp3"), std::to_string(i));
  auto library = connect_music_folder(app_, drive(), std::nullopt, std::nullopt);
  ASSERT_TRUE(library) << library.error();
  const Track track = library->tracks.at(7);
  const std::string file = fs::canonical(drive() / track.relative_path).string();
  std::atomic<bool> saving{true};
  auto saver = std::async(std::launch::async, [&] {
    int saved = 0;
    for (int i = 0; i < 30; ++i) {
      // Each save replaces the file and its parsed copy while the resolves read.
      write_file(drive() / "new" / (std::to_string(i) + ".mp3"), "n" + std::to_string(i));
      if (music_catalog(app_, true)) ++saved;
    }
    saving = false;
    return saved;
  });
  std::vector<std::future<int>> resolvers;
  for (int t = 0; t < 4; ++t) {
    resolvers.push_back(std::async(std::launch::async, [&] {
      int wrong = 0;
      // Runs at least once, even if the saver has finished before this thread starts.
      do {
        auto path = resolve_registered_track_file(app_, track);
        if (!path || *path != file) ++wrong;
      } while (saving);
      return wrong;
    }));
  }
  // All 30 rescans must succeed, so the resolves running beside them never made one answer busy.
  EXPECT_EQ(saver.get(), 30);
  for (auto& resolver : resolvers) EXPECT_EQ(resolver.get(), 0);
}

TEST_F(MusicLockTest, AFirstScanFingerprintsEveryFileOnItsThreads) {
  // Folders 0 to 5 with 50 files each. Every file holds its own number, so a fingerprint given to
  // the wrong track would show.
  for (int i = 0; i < 300; ++i)
    write_file(drive() / std::to_string(i / 50) / (std::to_string(i) + ".wav"), std::to_string(i));
  write_file(drive() / "locked.wav", "locked");
  testing::RefusedOpen refusing(fs::canonical(drive()) / "locked.wav");
  MusicApp refused = app_;
  refused.file_ops = &refusing;
  auto library = connect_music_folder(refused, drive(), std::nullopt, std::nullopt);
  ASSERT_TRUE(library) << library.error();
  // The 300 numbered files and locked.wav: a file that cannot be read is still listed, marked
  // unreadable.
  ASSERT_EQ(library->tracks.size(), 301u);
  for (const auto& track : library->tracks) {
    if (track.relative_path == "locked.wav") {
      EXPECT_EQ(track.availability, "unreadable");
      continue;
    }
    // Computed again here, one file at a time, to compare with what the scan stored.
    EXPECT_EQ(track.fingerprint,
              file_fingerprint(app_.fs(), drive() / track.relative_path, FingerprintMode::kQuick).value())
        << track.relative_path;
  }
}

TEST_F(MusicLockTest, APoisonedVirtualDjLockIsBusyInItsApplicationOnly) {
  // The exception unwinds through the guard while it holds the lock, which is what poisons it; the
  // empty catch only lets the test go on.
  try {
    PoisonGuard guard(virtualdj_lock(app_));
    throw std::runtime_error("a failed holder");
  } catch (...) {
  }
  // Reading the saved catalog, resolving and connecting all need this lock, so each answers busy,
  // even without a rescan.
  EXPECT_EQ(virtualdj_catalog(app_, false).error(), kVdjBusy);
  EXPECT_EQ(resolve_virtualdj_track(app_, "vdj:x").error(), kVdjBusy);
  EXPECT_EQ(connect_virtualdj_folder(app_, home_.path()).error(), kVdjBusy);

  // Another application in the process keeps a lock of its own.
  MusicApp other = app_;
  // A plain copy would share the poisoned lock; new state brings a fresh one, and a catalog with
  // nothing connected.
  other.state = new_music_state();
  auto catalog = virtualdj_catalog(other, false);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_FALSE(catalog->root);
}

}  // namespace
}  // namespace zdz::music
