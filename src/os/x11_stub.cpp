// Without libxcb the build has no X11 services.
#include "os/x11.hpp"

namespace zdz::os {

Platform x11_platform() { return {}; }

}  // namespace zdz::os
