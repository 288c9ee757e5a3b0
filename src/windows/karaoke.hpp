#pragma once
// The karaoke panel: a borderless remote window of the outside karaoke service laid over
// the panel the Producer page reserves, the audience viewers hidden while a session is
// open, and the room-audio flag of the Producer, viewer and controls pages.
//
// Everything goes through `native_karaoke`. Its state is one lock around the open
// session's code and the viewers it hid; the lock is held for a whole action, window
// calls included, so two actions never interleave.
//
// Threads: the command runs on an async worker; its window calls are carried to the
// main thread by the layer and waited for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "desktop/command_call.hpp"
#include "desktop/geometry.hpp"

namespace zdz::windows {

inline constexpr std::string_view kKaraokeRemoteTitle = "KaraFun Remote";
inline constexpr std::string_view kKaraokeAudioEvent = "cvt-native-output-audio-changed";

// Where the remote page comes from and which hosts it may move between.
struct KaraokeService {
  std::string origin = "https://www.karafun.com";
  std::vector<std::string> domains = {"karafun.com", "karafun.net"};
};

// The panel as the Producer page measures it: CSS pixels from the top-left corner of
// the Producer window's client area. An object of the four keys or an array of four.
struct PanelBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  static Result<PanelBounds> read_json(const json::Source& source);
};

struct PanelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PanelRect&) const = default;
};

class KaraokeState {
 public:
  KaraokeState() = default;
  explicit KaraokeState(KaraokeService service) : service_(std::move(service)) {}

  const KaraokeService& service() const { return service_; }
  PoisonableMutex& mutex() ZDZ_RETURN_CAPABILITY(mutex_) { return mutex_; }

  std::string active_code ZDZ_GUARDED_BY(mutex_);
  std::vector<std::string> hidden_viewers ZDZ_GUARDED_BY(mutex_);

 private:
  KaraokeService service_;
  PoisonableMutex mutex_;
};

// Six ASCII digits, nothing trimmed.
bool valid_karaoke_code(std::string_view code);
// All four finite, x and y at least 0, width and height at least 1; else the
// outside-the-window sentence.
Result<void> check_panel_bounds(const PanelBounds& bounds);
// Checked bounds as the client-area position plus the scaled panel: products rounded
// half away from zero, clamped to their range, the addition saturating, the size
// raised to at least one pixel.
PanelRect karaoke_panel_rect(const PanelBounds& bounds, desktop::PhysicalPosition client, double scale);
// Whether the remote window may load `address`: https, no user, password or port, a host
// that is one of the service's domains or below one.
bool karaoke_navigation_filter(const KaraokeService& service, const std::string& address);
std::string karaoke_audio_script(bool on);

desktop::Reply native_karaoke(desktop::CommandCall& call);

}  // namespace zdz::windows
