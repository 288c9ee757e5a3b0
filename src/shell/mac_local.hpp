#pragma once
// The three local-game commands that, on this system, only answer: the Mac's
// local-game controls do not exist here, and two of them tell the producer where
// those controls are used. Synchronous, on the main thread.

#include "desktop/command_call.hpp"

namespace zdz::shell::mac_local {

// Any window: {"connect": false}.
desktop::Reply mac_local_capabilities(desktop::CommandCall& call);
// The calling window, then: "Open these Local Game controls on a Mac." from `main`,
// "Open the Local Game controls on the show computer." from any other window.
desktop::Reply mac_local_permissions(desktop::CommandCall& call);
// The calling window, then `permission` (text, not used further), then as
// mac_local_permissions.
desktop::Reply mac_local_open_privacy(desktop::CommandCall& call);

}  // namespace zdz::shell::mac_local
