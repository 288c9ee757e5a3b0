/*
 * Opens addresses, files and folders through GIO's default-program lookup, where every launch ends
 * in `launch`. `reveal_path` first tries the file manager over the session bus and falls back to
 * opening the parent folder. That fallback happens at once when there is no bus, or later in
 * `revealed` when the bus call fails.
 */
#include "desktop/gtk/opener.hpp"

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/gtk/glib_ptr.hpp"
#include "desktop/gtk/messages.hpp"

namespace zdz::desktop::gtk {

namespace {

GRef<GAppLaunchContext> launch_context() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  // GDK hands over a new reference here, so it is adopted rather than shared; sharing would leak
  // one context a launch.
  return GRef<GAppLaunchContext>::adopt(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
}

std::string file_uri(const std::filesystem::path& path) {
  std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path);
  GText uri(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
  return uri.str();
}

// `uri` is what gets opened, `shown` is what the error sentence names, so a path is reported as a
// path and not as its encoded address.
Result<void> launch(const std::string& uri, const std::string& shown) {
  GErrorSlot error;
  auto context = launch_context();
  if (!g_app_info_launch_default_for_uri(uri.c_str(), context.get(), error.out())) {
    return fail(fmt::format(messages::kOpenFailed, shown, error.text()));
  }
  return {};
}

struct RevealJob {
  std::string folder_uri;
  std::string shown;
};

// Runs from the main loop when the bus call ends. It owns the job from its first line, so both
// ways out free it.
void revealed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  GErrorSlot error;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  // No file manager answers on the bus: the folder itself is the next best thing.
  auto opened = launch(job->folder_uri, job->shown);
  // `reveal_path` has already returned success by now, so a failure can only be printed.
  if (!opened) std::fprintf(stderr, "%s\n", opened.error().c_str());
}

}  // namespace

Result<void> open_uri(const std::string& uri) { return launch(uri, uri); }

Result<void> open_path(const std::filesystem::path& path) { return launch(file_uri(path), path.string()); }

Result<void> reveal_path(const std::filesystem::path& path) {
  std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path);
  std::string folder_uri = file_uri(absolute.parent_path());
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    auto opened = launch(folder_uri, absolute.string());
    if (!opened) return fail(fmt::format(messages::kRevealFailed, absolute.string(), opened.error()));
    return {};
  }
  GErrorSlot error;
  auto connection = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!connection) {
    auto opened = launch(folder_uri, absolute.string());
    if (!opened) return fail(fmt::format(messages::kRevealFailed, absolute.string(), opened.error()));
    return {};
  }
  std::string item = file_uri(absolute);
  // The "^as" format reads a null-ended array and copies its strings, so `items` and `item` may go
  // when this function returns.
  const char* items[] = {item.c_str(), nullptr};
  // Only sends the call: success below means it was sent, not that a folder is shown. After 5000
  // ms without an answer `revealed` gets an error and opens the folder.
  g_dbus_connection_call(connection.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, revealed,
                         new RevealJob{folder_uri, absolute.string()});
  return {};
}

}  // namespace zdz::desktop::gtk
