// Collecting the local file behind an assigned source: the replacement registry, the
// music and VirtualDJ cases over faked music services, the media library with the
// hints of a native track; and the real music library's reading of a track.

#include "media/assigned_media.hpp"
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "media/media_files.hpp"
#include "media/media_test_support.hpp"
#include "music/music.hpp"

namespace zdz::media {
namespace {

using testing::MediaFixture;
using testing::write_file;

// Answers what a test sets and records what collection asked of it.
class FakeMusic final : public MusicTrackSources {
 public:
  // The track is recorded before the answer is given, so a test can tell which source was asked
  // even when the answer is empty or an error.
  Result<std::optional<std::string>> resolve_registered_track_file(const MediaApp&,
                                                                   const Json& track) override {
    registered_calls.push_back(track);
    return registered;
  }
  Result<std::optional<std::string>> resolve_virtualdj_track(const MediaApp&,
                                                             const std::string& id) override {
    virtualdj_calls.push_back(id);
    return virtualdj;
  }
  // Both answers start as a success without a file. Collection treats that differently from a
  // failure: it makes its own "missing" message for the first and passes the text of the second
  // through.
  Result<std::optional<std::string>> registered = std::optional<std::string>();
  Result<std::optional<std::string>> virtualdj = std::optional<std::string>();
  std::vector<Json> registered_calls;
  std::vector<std::string> virtualdj_calls;
};

class AssignedMedia : public MediaFixture {
 protected:
  // app_ holds a pointer and no copy, so a test can change the answers in music_ between two
  // calls.
  AssignedMedia() { app_.music_tracks = &music_; }
  Result<fs::path> collect(const Json& source) {
    // Sources go through the JSON reader, so the tests below also cover how an absent, null or
    // oddly typed nativeTrack is read.
    auto request = MediaBackupSourceRequest::read_json(source);
    EXPECT_TRUE(request) << request.error();
    return collect_assigned_media(app_, *request);
  }
  FakeMusic music_;
};

// Gives the time in the nanoseconds a replacement record holds, so a record made from a file just
// written agrees with that file.
std::int64_t mtime_ns(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return mfiles::timespec_ns(st.st_mtim);
}

TEST_F(AssignedMedia, ReplacementTicketsAreCheckedAgainstTheRecordedFile) {
  EXPECT_EQ(collect({{"url", "corva-replacement:abc"}}).error(), "Choose the replacement file again.");
  // Another letter case is no ticket: it goes on to the media library.
  EXPECT_EQ(collect({{"url", "CORVA-REPLACEMENT:abc"}}).error(),
            "Assigned local file is missing or changed. Scan it before backup.");

  // A record holds path, size and modification time. The records below for this file change one of
  // them at a time, so each refusal has a single cause.
  const fs::path picked = home_.path() / "picked.mp4";
  write_file(picked, "12345");
  ASSERT_TRUE(register_replacement(app_, "corva-replacement:ok", {picked, 5, mtime_ns(picked)}));
  EXPECT_EQ(*collect({{"url", "corva-replacement:ok"}}), picked);
  // The record says 4 bytes while the file has 5; its path and time are right, so the size alone
  // refuses it.
  ASSERT_TRUE(register_replacement(app_, "corva-replacement:grown", {picked, 4, mtime_ns(picked)}));
  EXPECT_EQ(collect({{"url", "corva-replacement:grown"}}).error(),
            "The selected replacement changed. Choose the file again.");
  // A record without a time is refused although path and size fit: an unknown time never counts as
  // a match.
  ASSERT_TRUE(register_replacement(app_, "corva-replacement:untimed", {picked, 5, std::nullopt}));
  EXPECT_EQ(collect({{"url", "corva-replacement:untimed"}}).error(),
            "The selected replacement changed. Choose the file again.");
  // The file was never written, so this fails at opening, with the system error behind its own
  // prefix, before size or time can matter.
  ASSERT_TRUE(register_replacement(app_, "corva-replacement:gone", {home_.path() / "gone.mp4", 5, 1}));
  EXPECT_EQ(collect({{"url", "corva-replacement:gone"}}).error(),
            "Could not open the selected replacement: No such file or directory (os error 2)");

  // Releasing is harmless for a ticket that was not registered. A released ticket then gives the
  // same answer as an unknown one, although the picked file is still there.
  ASSERT_TRUE(release_replacement(app_, "corva-replacement:ok"));
  ASSERT_TRUE(release_replacement(app_, "corva-replacement:never-registered"));
  EXPECT_EQ(collect({{"url", "corva-replacement:ok"}}).error(), "Choose the replacement file again.");
}

TEST_F(AssignedMedia, MusicCasesFollowTheirPrecedence) {
  music_.virtualdj = std::optional<std::string>("/music/vdj.mp3");
  music_.registered = std::optional<std::string>("/music/lib.mp3");

  // An empty virtualdj_id counts as none, so the library id decides.
  EXPECT_EQ(*collect({{"nativeTrack", {{"virtualdj_id", ""}, {"library_id", "lib-1"}}}}), "/music/lib.mp3");
  // With both ids present VirtualDJ wins and the music library is not asked at all.
  EXPECT_EQ(*collect({{"nativeTrack", {{"virtualdj_id", "vdj:1"}, {"library_id", "lib-1"}}}}),
            "/music/vdj.mp3");
  // The two collections above made one call each: the empty id did not reach VirtualDJ, and the
  // second collection added nothing to registered_calls.
  EXPECT_EQ(music_.virtualdj_calls, std::vector<std::string>{"vdj:1"});
  ASSERT_EQ(music_.registered_calls.size(), 1u);
  EXPECT_EQ(music_.registered_calls[0]["library_id"], "lib-1");

  // Now both services succeed without a file, and each case reports its own message. A missing
  // VirtualDJ file does not fall back to the media library.
  music_.virtualdj = std::optional<std::string>();
  music_.registered = std::optional<std::string>();
  EXPECT_EQ(collect({{"nativeTrack", {{"virtualdj_id", "vdj:2"}}}}).error(), "VirtualDJ source is missing");
  EXPECT_EQ(collect({{"nativeTrack", {{"library_id", "lib-1"}}}}).error(),
            "Registered music source is missing");

  // An error from a service reaches the caller word for word, without a prefix.
  music_.virtualdj = fail(std::string("VirtualDJ library is busy"));
  music_.registered = fail(std::string("Drive Offline / Missing"));
  EXPECT_EQ(collect({{"nativeTrack", {{"virtualdj_id", "vdj:3"}}}}).error(), "VirtualDJ library is busy");
  EXPECT_EQ(collect({{"nativeTrack", {{"library_id", "lib-1"}}}}).error(), "Drive Offline / Missing");
}

TEST_F(AssignedMedia, LibraryLookupTakesTheNativeTrackHints) {
  // Each file has its own text, so the content read back tells which folder and name won the
  // lookup.
  write_file(root() / "Elsewhere" / "own.mp4", "own");
  write_file(root() / "Music Videos" / "clip.mp4", "clip");
  write_file(root() / "Music Videos" / "v.mp4", "from url");
  write_file(root() / "Offline" / "clip.mp4", "offline");
  // Front-end paths need no verified record, so the direct candidates decide; each
  // case has its own address because a resolution records its address in the map.
  auto source = [](std::string url) {
    // The source's own hints name own.mp4 in Elsewhere, while the address ends in another name.
    // Reading "own" therefore shows that the hints were used.
    return Json{{"url", std::move(url)}, {"filename", "own.mp4"}, {"subfolder", "Elsewhere"}};
  };
  EXPECT_EQ(testing::read_file(*collect(source("/show/a.mp4"))), "own");
  Json with_null = source("/show/b.mp4");
  // A null track is the same as none: the source's own name and folder stay in force.
  with_null["nativeTrack"] = nullptr;
  EXPECT_EQ(testing::read_file(*collect(with_null)), "own");

  Json clip = source("/show/c.mp4");
  // A track object replaces the folder hint as well as the name: clip.mp4 is found in "Music
  // Videos" even though the source still says Elsewhere.
  clip["nativeTrack"] = {{"file_name", "clip.mp4"}};
  EXPECT_EQ(testing::read_file(*collect(clip)), "clip");
  clip = source("/show/d.mp4");
  // offline_subfolder takes the place of "Music Videos". Both folders hold a clip.mp4, so only the
  // content shows the difference.
  clip["nativeTrack"] = {{"file_name", "clip.mp4"}, {"offline_subfolder", "Offline"}};
  EXPECT_EQ(testing::read_file(*collect(clip)), "offline");

  Json text_track = source("/show/v.mp4");
  // A track that is not an object still switches off the source's own hints, but gives none
  // itself. The name then comes from the address, v.mp4, which lies in "Music Videos".
  text_track["nativeTrack"] = "some track";
  EXPECT_EQ(testing::read_file(*collect(text_track)), "from url");

  // A source with no address, name or track is no reading error; it ends as an ordinary miss in
  // the media library.
  EXPECT_EQ(collect(Json::object()).error(),
            "Assigned local file is missing or changed. Scan it before backup.");
}

TEST_F(AssignedMedia, RealMusicLibraryRefusesATrackThatDoesNotRead) {
  // app_ gets a raw pointer only, so this local must stay alive for every collect() call in the
  // test.
  auto sources = music::assigned_track_sources(music::new_music_state());
  app_.music_tracks = sources.get();
  // Each track has one field of the wrong form: a size as text, a negative size, a fractional
  // time, a path as a number. A track that reads well gets "Registered music source is missing"
  // here, so the other message shows that reading failed first.
  for (const Json& track :
       {Json{{"library_id", "lib"}, {"file_size", "12"}}, Json{{"library_id", "lib"}, {"file_size", -1}},
        Json{{"library_id", "lib"}, {"modified_ms", 1.5}},
        Json{{"library_id", "lib"}, {"relative_path", 3}}}) {
    EXPECT_EQ(collect({{"nativeTrack", track}}).error(), "Invalid registered music track") << track.dump();
  }
  // No saved libraries: no registered file.
  EXPECT_EQ(collect({{"nativeTrack", {{"library_id", "lib"}, {"id", "t"}}}}).error(),
            "Registered music source is missing");
}

TEST(AssignedMediaRegistry, PoisonedRegistryRefusesEveryUse) {
  // The lock is poisoned in a child process and so stays out of the other tests. Only the returned
  // string comes back, with both messages joined by a bar.
  const std::string out = testing::run_in_child([] {
    MediaApp app;
    app.file_ops = &files::real_file_ops();
    app.states = std::make_shared<MediaStates>();
    // A ticket that was never registered can normally be released, so the refusal for "x" comes
    // from the lock and not from the ticket. Both collecting and releasing must pass this lock.
    replacement_registry_lock(app).poison();
    MediaBackupSourceRequest source;
    source.url = "corva-replacement:x";
    return collect_assigned_media(app, source).error() + "|" + release_replacement(app, "x").error();
  });
  EXPECT_EQ(out, "File selection unavailable|File selection unavailable");
}

}  // namespace
}  // namespace zdz::media
