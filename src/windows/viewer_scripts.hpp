#pragma once
// The page scripts of viewer windows (the navigate script is public: tools reuse it).

#include <string>
#include <string_view>

namespace zdz::windows::detail {

// Registered when a viewer is built: top-level document only; window name, the output
// and connection globals, Escape back to the Producer, and the route in place.
std::string viewer_init_script(std::string_view route, std::string_view label, bool audio,
                               std::string_view connection);
// Run in an open viewer: the audio flag and connection name, and the page's event.
std::string viewer_audio_script(bool audio, std::string_view connection);

}  // namespace zdz::windows::detail
