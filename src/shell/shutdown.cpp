// The close of the Producer window and the exit gate. Lock order: none of our own;
// the flush takes the store lock, the window operations run on the main thread.

#include "shell/app_lifecycle.hpp"

namespace zdz::shell {

namespace {

bool closes_with_producer(std::string_view label) {
  return label.substr(0, kControlsLabelPrefix.size()) == kControlsLabelPrefix ||
         label == kRecoveryTargetLabel || label == kHopperToolLabel;
}

}  // namespace

void close_secondary_windows_task(desktop::App& app, const LifecycleServices& services) {
  // The Producer window's close was vetoed; it stays open, with its unsaved work
  // still in the writer, when the flush fails.
  if (!services.flush_local_store(app)) return;
  services.stop_local_wifi(app);
  if (services.stop_desktop_transfer) services.stop_desktop_transfer(app);
  for (const desktop::WindowInfo& info : app.windows()) {
    if (!closes_with_producer(info.label)) continue;
    if (auto window = app.get_window(info.label)) (void)window->destroy();
  }
  // The last window gone, the layer raises its exit request, which the gate holds
  // back for one more flush.
  if (auto producer = app.get_window(kProducerLabel)) (void)producer->destroy();
}

void close_secondary_windows_task(desktop::App& app) {
  close_secondary_windows_task(app, program_lifecycle_services());
}

void ExitGate::run_event_handler(desktop::App& app, desktop::RunEvent& event) {
  if (event.kind != desktop::RunEvent::Kind::ExitRequested || event.exit_request == nullptr) return;
  if (exit_approved_.load()) return;
  desktop::ExitRequest& request = *event.exit_request;
  // A restart ignores the veto and ends the process regardless; its flush still runs
  // for as long as the process lasts.
  request.prevent_exit();
  if (exit_flush_started_.exchange(true)) return;
  std::optional<int> code = request.code();
  app.runtime().spawn_blocking(
      [this, &app, code] {
        try {
          shutdown_flush_task(app, code);
        } catch (...) {
          // A flush that threw did not flush. The runtime reports the failure.
          flush_failed(app);
          throw;
        }
      },
      // Also for a flush that never ran (the application is going away): the next
      // exit request, if any, must be able to try again.
      [this](std::string) { exit_flush_started_.store(false); });
}

void ExitGate::shutdown_flush_task(desktop::App& app, std::optional<int> code) {
  if (!services_.flush_local_store(app)) {
    flush_failed(app);
    return;
  }
  // An exit asked for with windows still open (a quit, the end of the input) answers
  // the phones and tells the windows, as the close task does when it closes them; after
  // that task there is nothing left to stop or tell.
  if (services_.stop_local_wifi && !app.windows().empty()) services_.stop_local_wifi(app);
  // No window needs telling, so it stops on every exit: a device mid-transfer is cut
  // while the program still ends in order, not by the process going away.
  if (services_.stop_desktop_transfer) services_.stop_desktop_transfer(app);
  // The process waits for its running tasks before it ends: a download from a stalled
  // server would hold the exit for minutes.
  if (services_.cancel_transfers) services_.cancel_transfers(app);
  exit_approved_.store(true);
  app.request_exit(code.value_or(0));
}

void ExitGate::flush_failed(desktop::App& app) {
  exit_flush_started_.store(false);
  if (auto producer = app.get_window(kProducerLabel)) {
    (void)producer->show();
    (void)producer->set_focus();
  }
}

std::shared_ptr<ExitGate> new_program_exit_gate() {
  return std::make_shared<ExitGate>(program_lifecycle_services());
}

void run_event_handler(desktop::App& app, desktop::RunEvent& event) {
  if (auto gate = app.state<ExitGate>()) gate->run_event_handler(app, event);
}

}  // namespace zdz::shell
