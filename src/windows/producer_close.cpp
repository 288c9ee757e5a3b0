// The end of the Producer close, asked for by the front end: the store made durable
// first (nothing else happens when it is not), then hosting for phones stopped, the
// Producer's secondary windows destroyed, the viewers when asked, and the Producer last.

#include "windows/internal.hpp"
#include "windows/messages.hpp"

namespace zdz::windows {

namespace {

bool closes_with_producer(std::string_view label) {
  return detail::starts_with(label, kControlsPrefix) || label == kHopperLabel ||
         label == kRecoveryTargetLabel;
}

Result<void> destroy_where(desktop::App& app, bool (*which)(std::string_view)) {
  for (const desktop::WindowInfo& info : app.windows()) {
    if (which(info.label)) ZDZ_WINDOW_CALL(desktop::Window(app, info.label).destroy());
  }
  return {};
}

Result<void> finish_producer_close(desktop::CommandCall& call, bool close_viewers) {
  auto caller = call.window_label();
  if (!caller || *caller != kProducerLabel) return fail(std::string(messages::kOnlyProducerCloses));
  desktop::App& app = call.app();
  detail::Neighbours n = detail::neighbours(app);
  if (n.flush_local_store) {
    auto flushed =
        app.runtime()
            .run_blocking<void>([&app, flush = n.flush_local_store]() -> Result<void> { return flush(app); })
            .get();
    if (!flushed) return flushed;
  }
  if (n.stop_local_wifi) n.stop_local_wifi(app);
  if (n.stop_desktop_transfer) n.stop_desktop_transfer(app);
  if (auto done = destroy_where(app, closes_with_producer); !done) return done;
  if (close_viewers) {
    if (auto done = destroy_where(app, [](std::string_view label) { return detail::is_viewer_label(label); });
        !done) {
      return done;
    }
  }
  if (auto producer = app.get_window(kProducerLabel)) ZDZ_WINDOW_CALL(producer->destroy());
  return {};
}

}  // namespace

desktop::Reply native_finish_producer_close(desktop::CommandCall& call) {
  auto close_viewers = call.arg<bool>("closeViewers");
  if (!close_viewers) return call.fail(close_viewers.error());
  return call.reply(finish_producer_close(call, *close_viewers));
}

}  // namespace zdz::windows
