// The music library's look-ups for the media library's assigned media collection,
// which cannot call the music library itself (the music library builds on it).

#include "media/assigned_media.hpp"
#include "music/music.hpp"
#include "music/music_internal.hpp"

namespace zdz::music {

namespace {

// Adapts the music library's track look-ups to the interface the media library calls. Each look-up
// builds a fresh MusicApp from the caller's MediaApp and the one MusicState held by the adapter,
// then forwards to the music function of the same name. Sharing that state makes these look-ups
// use the same locks and parsed files as its other holders.
MusicApp music_app_of(const media::MediaApp& media, std::shared_ptr<MusicState> state) {
  MusicApp music;
  music.file_ops = media.file_ops;
  music.state = std::move(state);
  music.local_data_dir = media.local_data_dir;
  music.virtualdj_candidates = [] { return std::vector<fs::path>(); };
  // The closures capture the MediaApp by value, so they do not depend on the caller's reference
  // staying alive.
  music.media_root = [media] { return media::media_root_dir(media); };
  music.allow_file = [media](const fs::path& file) -> Result<void> {
    // Without a grant function there is nothing to ask, and the file counts as allowed.
    if (!media.grant_asset_file) return {};
    return media.grant_asset_file(file);
  };
  return music;
}

class AssignedTracks final : public media::MusicTrackSources {
 public:
  explicit AssignedTracks(std::shared_ptr<MusicState> state) : state_(std::move(state)) {}
  Result<std::optional<std::string>> resolve_registered_track_file(const media::MediaApp& app,
                                                                   const Json& track) override {
    auto given = Track::read_json(track);
    // The parser's own error is replaced by the media library's fixed sentence.
    if (!given) return fail(std::string(media::kInvalidRegisteredTrack));
    return music::resolve_registered_track_file(music_app_of(app, state_), *given);
  }
  Result<std::optional<std::string>> resolve_virtualdj_track(const media::MediaApp& app,
                                                             const std::string& virtualdj_id) override {
    // The namespace is needed: the member of the same name would otherwise hide the free function.
    return music::resolve_virtualdj_track(music_app_of(app, state_), virtualdj_id);
  }

 private:
  std::shared_ptr<MusicState> state_;
};

}  // namespace

std::shared_ptr<media::MusicTrackSources> assigned_track_sources(std::shared_ptr<MusicState> state) {
  return std::make_shared<AssignedTracks>(std::move(state));
}

}  // namespace zdz::music
