#pragma once
// The GTK thread: initialising GTK on the display, and handing work to that thread.
//
// GTK and WebKitGTK may only be used from the thread that initialised them (the main
// thread of the program). Everything in this folder runs there unless its comment
// says otherwise.

#include <functional>

#include "core/result.hpp"

namespace zdz::desktop::gtk {

// True when the environment names a display: DISPLAY or WAYLAND_DISPLAY is set and
// not empty. Any thread.
bool display_present();

// Initialises GTK on the calling thread, which becomes the GTK thread. Once per
// process: a later call succeeds at once. Fails when no display is named or when
// the named one cannot be opened.
Result<void> init_gtk();

// True on the thread that initialised GTK.
bool on_gtk_thread();

// Runs `job` on the GTK thread from its main loop, soon; any thread. What `job`
// throws is reported to the panic hook. Jobs posted after the loop has stopped for
// good never run.
void post_to_gtk(std::function<void()> job);

}  // namespace zdz::desktop::gtk
