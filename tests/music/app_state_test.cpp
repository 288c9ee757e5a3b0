// Each application keeps its own music state: two applications in one process over the
// same file seam and the same local folder never answer from each other's parsed files.

#include <atomic>
#include <cstdlib>
#include <memory>

#include "core/file_ops_forwarding.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "music/messages.hpp"
#include "music/music_test_support.hpp"

namespace zdz::music {
namespace {

using desktop::fake::FakeDesktop;
using testing::write_file;

// Counts the openings of one file; the file is named before the calls it counts.
class CountedOpens final : public files::ForwardingFileOps {
 public:
  CountedOpens() : ForwardingFileOps(files::real_file_ops()) {}
  files::IoResult<int> open(const fs::path& path, int flags, mode_t mode = 0644) override {
    if (path == counted) ++opens;
    return ForwardingFileOps::open(path, flags, mode);
  }
  fs::path counted;
  std::atomic<int> opens{0};
};

class TwoApplications : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    for (auto* desk : {&first_, &second_}) {
      desktop::AppBuilder b;
      b.info(desktop::AppInfo{"com.zideruduzu.music-test", "Zideruduzu", "0.0.1", {}});
      b.manage(std::shared_ptr<files::FileOps>(ops_));
      manage_music_states(b);
      auto started = FakeDesktop::start(std::move(b));
      ASSERT_TRUE(started) << started.error();
      *desk = std::move(*started);
    }
  }

  MusicApp music_of(FakeDesktop& desk) {
    auto music = music_app_for(desk.app());
    EXPECT_TRUE(music) << music.error();
    return music ? *music : MusicApp{};
  }

  testing::TempDir home_{"zdz-music-apps"};
  std::shared_ptr<CountedOpens> ops_ = std::make_shared<CountedOpens>();
  std::unique_ptr<FakeDesktop> first_, second_;
};

TEST_F(TwoApplications, NeitherAnswersALibraryReadFromTheOthersCache) {
  const MusicApp first = music_of(*first_);
  const MusicApp second = music_of(*second_);
  ASSERT_TRUE(first.state && second.state);
  ASSERT_NE(first.state, second.state);
  ASSERT_EQ(&first.fs(), &second.fs());
  auto file = libraries_file(first);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(*file, *libraries_file(second));

  write_file(home_.path() / "music" / "a.mp3", "a");
  auto library = connect_music_folder(first, home_.path() / "music", std::nullopt, std::nullopt);
  ASSERT_TRUE(library) << library.error();

  // What the first one saved it answers from memory; the second reads the file.
  ops_->counted = *file;
  auto again = load_music_libraries(first);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(ops_->opens.load(), 0);
  auto other = load_music_libraries(second);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(ops_->opens.load(), 1);
  EXPECT_EQ(*other, *again);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ(other->front().id, library->id);
  // Once read, the second keeps its own parsed copy.
  ASSERT_TRUE(load_music_libraries(second));
  EXPECT_EQ(ops_->opens.load(), 1);

  // A library job running in one does not make the other's busy.
  ASSERT_TRUE(music_library_lock(first).try_lock());
  PoisonGuard held(music_library_lock(first), std::adopt_lock);
  EXPECT_EQ(music_catalog(first, false).error(), kBusy);
  EXPECT_TRUE(music_catalog(second, false));
}

TEST(MusicApplication, WithoutTheMusicStateNamesIt) {
  desktop::AppBuilder b;
  b.info(desktop::AppInfo{"com.zideruduzu.music-test", "Zideruduzu", "0.0.1", {}});
  auto started = FakeDesktop::start(std::move(b));
  ASSERT_TRUE(started) << started.error();
  auto music = music_app_for((*started)->app());
  ASSERT_FALSE(music);
  EXPECT_NE(music.error().find("MusicState"), std::string::npos) << music.error();
  EXPECT_TRUE(music.error().starts_with("The service state ")) << music.error();
}

}  // namespace
}  // namespace zdz::music
