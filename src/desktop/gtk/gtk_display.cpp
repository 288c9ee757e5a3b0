/*
 * Brings GTK up once, remembers the thread that did it, and queues functions for GLib's default
 * main context. The thread id is written before the flag is raised and readers check the flag
 * first, so `on_gtk_thread` can be asked from any thread.
 */
#include "desktop/gtk/gtk_display.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/panic.hpp"
#include "desktop/gtk/messages.hpp"

namespace zdz::desktop::gtk {

namespace {

std::atomic<bool> initialised{false};
std::thread::id gtk_thread;

bool named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

gboolean run_posted(gpointer data) {
  // Takes over the heap copy made by `post_to_gtk`, so it is freed whether the job returns or
  // throws. The catch keeps exceptions from unwinding into GLib's C frames.
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
  try {
    (*job)();
  } catch (...) {
    report_panic(panic_info_from_current_exception());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

bool display_present() { return named("DISPLAY") || named("WAYLAND_DISPLAY"); }

Result<void> init_gtk() {
  if (initialised.load()) return {};
  if (!display_present()) return fail(std::string(messages::kNoDisplay));
  // Window positions need X11 (Wayland refuses them): XWayland serves where both exist.
  if (named("DISPLAY")) gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') name = std::getenv("DISPLAY");
    return fail(fmt::format(messages::kDisplayOpenFailed, name ? name : ""));
  }
  gtk_thread = std::this_thread::get_id();
  initialised.store(true);
  return {};
}

bool on_gtk_thread() { return initialised.load() && std::this_thread::get_id() == gtk_thread; }

void post_to_gtk(std::function<void()> job) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(job)), nullptr);
}

}  // namespace zdz::desktop::gtk
