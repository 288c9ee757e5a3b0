#pragma once
// The X11 services: other programs' windows through EWMH, live thumbnails through
// Composite, Damage and Render, the monitors through RandR. Empty members where the
// display cannot be opened or lacks what a service needs (the caller fills the gaps).

#include "os/os.hpp"

namespace zdz::os {

Platform x11_platform();

// The thumbnails alone; null without Composite, Damage and Render.
std::shared_ptr<ThumbnailCompositor> x11_thumbnails();

}  // namespace zdz::os
