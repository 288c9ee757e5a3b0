// The music library's look-ups for the media library's assigned media collection,
// which cannot call the music library itself (the music library builds on it).

#include "media/assigned_media.hpp"
#include "music/music.hpp"

namespace zdz::music {

namespace {

MusicApp music_app_of(const media::MediaApp& media) {
  MusicApp music;
  music.file_ops = media.file_ops;
  music.local_data_dir = media.local_data_dir;
  music.virtualdj_candidates = [] { return std::vector<fs::path>(); };
  music.media_root = [media] { return media::media_root_dir(media); };
  music.allow_file = [media](const fs::path& file) -> Result<void> {
    if (!media.grant_asset_file) return {};
    return media.grant_asset_file(file);
  };
  return music;
}

class AssignedTracks final : public media::MusicTrackSources {
 public:
  Result<std::optional<std::string>> resolve_registered_track_file(const media::MediaApp& app,
                                                                   const Json& track) override {
    auto given = Track::read_json(track);
    if (!given) return fail(std::string(media::kInvalidRegisteredTrack));
    return music::resolve_registered_track_file(music_app_of(app), *given);
  }
  Result<std::optional<std::string>> resolve_virtualdj_track(const media::MediaApp& app,
                                                             const std::string& virtualdj_id) override {
    return music::resolve_virtualdj_track(music_app_of(app), virtualdj_id);
  }
};

}  // namespace

std::shared_ptr<media::MusicTrackSources> assigned_track_sources() {
  return std::make_shared<AssignedTracks>();
}

}  // namespace zdz::music
