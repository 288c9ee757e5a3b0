// Starting a check run and the check thread itself.
//
// Lock order: `startup_begin` holds the report's lock while it asks the store to forget
// a remembered layout failure; the store only tries its layout lock then, never waits,
// because the check thread takes the report's lock while holding the layout lock.

#include <pthread.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "core/files.hpp"
#include "core/panic.hpp"
#include "shell/messages.hpp"
#include "shell/startup.hpp"
#include "shell/startup_internal.hpp"

namespace zdz::shell {

namespace {

void* run_thread_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

// The whole life of one check thread. Nothing escapes it: an unexpected failure goes
// to the panic hook and still ends the run, so the front end never polls a run that
// no thread is working on.
void run_check_thread(std::shared_ptr<StartupState> state, std::shared_ptr<StartupServices> services) {
  try {
    startup_check_worker(*services, *state);
  } catch (...) {
    report_panic(panic_info_from_current_exception());
    state->update([](StartupReport& report) {
      report.phase = StartupPhase::kError;
      report.error = std::string(kStartupCheckStopped);
    });
  }
  services.reset();
  // The last touch of the state by this run; the reference is dropped right after.
  state->worker_ended();
}

}  // namespace

LaunchedWorker launch_worker_thread(std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return {rc, {}};
  int rc = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    rc = pthread_create(&thread, &attributes, run_thread_body, owned.get());
    if (rc == 0) (void)owned.release();  // the thread owns it now
  }
  pthread_attr_destroy(&attributes);
  if (rc != 0) return {rc, {}};
  // The last reference to the state may go on the thread itself, whose end then
  // nobody waits for: it lets itself go instead.
  return {0, [thread] {
            if (pthread_equal(thread, pthread_self())) {
              pthread_detach(thread);
            } else {
              pthread_join(thread, nullptr);
            }
          }};
}

Result<StartupReport> startup_begin_with(const std::shared_ptr<StartupState>& state,
                                         const std::shared_ptr<StartupServices>& services, bool retry,
                                         const WorkerLauncher& launch) {
  bool start = false;
  // The test of the phase and the move to "preparing" are one hold of the lock, so two
  // calls at once start one run.
  bool locked = state->update([&](StartupReport& report) {
    if (report.phase == StartupPhase::kPreparing) return;
    if (report.phase == StartupPhase::kReady && !retry) return;
    if (retry) services->forget_layout_failure();
    report = startup_report_default();
    report.phase = StartupPhase::kPreparing;
    report.detail = std::string(kDetailCheckingLocalFiles);
    start = true;
  });
  if (!locked) return fail(std::string(kStartupUnavailable));

  if (start && !state->worker_starting()) {
    // The process is on its way out: the run that was just announced never starts.
    state->update([](StartupReport& report) {
      report.phase = StartupPhase::kError;
      report.error = std::string(kStartupCheckStopped);
    });
  } else if (start) {
    // The thread's references move into the body, so they end with it.
    LaunchedWorker launched = launch([state = state, services = services]() mutable {
      run_check_thread(std::move(state), std::move(services));
    });
    if (launched.error != 0) state->worker_ended();
    state->worker_launched(std::move(launched.join));
    if (launched.error != 0) {
      std::string text = sentence(kStartupThreadFailed, files::io_error_from_errno(launched.error).message);
      state->update([&](StartupReport& report) {
        report.phase = StartupPhase::kError;
        report.error = std::move(text);
      });
    }
  }
  return state->read();
}

Result<StartupReport> startup_begin(const std::shared_ptr<StartupState>& state,
                                    const std::shared_ptr<StartupServices>& services, bool retry) {
  return startup_begin_with(state, services, retry, [](std::function<void()> body) {
    return launch_worker_thread(std::move(body), kWorkerStackBytes);
  });
}

}  // namespace zdz::shell
