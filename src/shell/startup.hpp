#pragma once
// The start-up check that the front end drives at launch: the one shared start-up
// report of the process (`StartupState`), starting a check run and reading its status,
// the fast-launch test that runs no check, and the probe of one class of the
// partitioned store.
//
// The front end calls `startup_can_fast_launch`, then `startup_begin`, then polls
// `read_startup_report` until the phase is "ready" or "error". A run works on a
// thread of its own (at most one run at a time) and writes only into the report; it
// emits no events. The process stops and joins that thread before it ends
// (`StartupState::stop_checks`), so a run never outlives what it works with.
//
// Threads: every function here may be called from any thread. The report's lock is
// held only for short copies and updates, never across file work. Lock order: the
// check thread takes the report's lock while it holds the store's layout lock, so
// whoever holds the report's lock may only *try* the layout lock (see
// `StartupServices::forget_layout_failure`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"
#include "shell/startup_services.hpp"

namespace zdz::shell {

namespace fs = std::filesystem;

enum class StartupPhase { kIdle, kPreparing, kReady, kError };

// "idle", "preparing", "ready", "error".
std::string_view startup_phase_text(StartupPhase phase);

// A media file that needs the user's attention.
struct StartupWarning {
  fs::path file;        // the file itself, for comparisons (not written)
  std::string path;     // the full path as text (ill-formed parts as U+FFFD)
  std::string name;     // the file name alone as text; empty when it has none
  std::string message;  // the sentence for the user

  // {"path","name","message"} in this order.
  Json to_json() const;
};

struct StartupReport {
  StartupPhase phase = StartupPhase::kIdle;
  std::string detail;
  std::uint64_t checked = 0;                 // items checked so far in the run
  std::uint64_t total = 0;                   // items of the run so far plus those planned in this stage
  std::uint64_t bytes = 0;                   // saved-data file sizes plus media bytes read in the run
  std::optional<std::string> error;          // the sentence that ended the run in "error"
  std::vector<StartupWarning> warnings;      // in the order found
  std::optional<std::string> repair_entity;  // the class whose saved data failed to read

  // {"phase","detail","checked","total","bytes","error","warnings","repairEntity"} in
  // this order, every key always present (absent texts as null).
  Json to_json() const;
};

// The report of a process that has not checked anything yet: "idle", "Waiting to
// prepare this computer", zero counters, no error, no warnings, no class.
StartupReport startup_report_default();

// The reply object of the start-up commands (`report.to_json()`).
Json startup_report_json(const StartupReport& report);

// The one start-up status of the process: the report behind a poisonable lock. Shared
// by the commands and the check thread (held by `std::shared_ptr`); lives until the
// process ends. Every member may be called from any thread.
class StartupState {
 public:
  StartupState() = default;
  // Joins the thread of the last run when `stop_checks` has not.
  ~StartupState();
  StartupState(const StartupState&) = delete;
  StartupState& operator=(const StartupState&) = delete;

  // A copy of the report; kStartupUnavailable when the lock is poisoned.
  Result<StartupReport> read() const ZDZ_EXCLUDES(mutex_);

  // Runs `change` on the report under one hold of the lock. False, and `change` not
  // run, when the lock is poisoned. `change` must not take this lock, must not wait for
  // the store's layout lock and must not do file work. An exception escaping `change`
  // poisons the lock.
  template <class Change>
  bool update(Change&& change) ZDZ_EXCLUDES(mutex_) {
    PoisonGuard guard(mutex_);
    if (guard.poisoned()) return false;
    change(report_ref());
    return true;
  }

  // For tests: poisons the lock as a failed holder would.
  void poison_for_test() { mutex_.poison(); }

  // Check threads that have started and not yet ended. A thread counts from before it
  // is created until its very last step, so zero means no run touches the state any
  // more. For tests and benchmarks, which must not end while a run still works.
  int running_workers() const;
  // Waits until no check thread runs, or `timeout` passes; true when none runs.
  bool wait_until_no_worker(std::chrono::milliseconds timeout) const;

  // Ends checking for the life of the state: a running run stops at its next file,
  // read or step (ending in "error"), no new run starts, and this returns once the
  // check thread has been joined. Called on the way out of the process, before its
  // statics go; any thread but a check thread, any number of times.
  void stop_checks();
  // Whether `stop_checks` has been called; the run polls it between its steps.
  bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }

  // Used by `startup_begin` and the check thread only. `worker_starting` counts a run
  // in, or answers false once checking has been stopped (nothing is counted then).
  // `worker_launched` follows every counted start, with the way to join the new thread
  // (empty when none was started or it cannot be joined); a thread of an earlier run
  // is joined then.
  bool worker_starting();
  void worker_launched(std::function<void()> join);
  void worker_ended();

 private:
  StartupReport& report_ref() ZDZ_REQUIRES(mutex_) { return report_; }
  const StartupReport& report_ref() const ZDZ_REQUIRES(mutex_) { return report_; }

  mutable PoisonableMutex mutex_;
  StartupReport report_ ZDZ_GUARDED_BY(mutex_) = startup_report_default();

  mutable Mutex workers_mutex_;
  mutable std::condition_variable workers_changed_;
  int workers_ ZDZ_GUARDED_BY(workers_mutex_) = 0;
  int launching_ ZDZ_GUARDED_BY(workers_mutex_) = 0;  // counted in, `worker_launched` not yet called
  bool stopping_ ZDZ_GUARDED_BY(workers_mutex_) = false;
  std::function<void()> join_ ZDZ_GUARDED_BY(workers_mutex_);  // the last run's thread
  std::atomic<bool> stop_requested_{false};
};

// A new state holding `startup_report_default()`.
std::shared_ptr<StartupState> new_startup_state();

// `state.read()`.
Result<StartupReport> read_startup_report(const StartupState& state);

// Starts a check run, or answers the report of the run that is running or has ended:
//  - "preparing": the report as it is (`retry` ignored; no second run);
//  - "ready" without `retry`: the report as it is;
//  - otherwise ("idle", "error", or "ready" with `retry`): with `retry` the layout
//    failure the store remembers is forgotten (without waiting for the layout lock);
//    the report is reset to "preparing" / "Checking local files" under the same hold
//    of the lock that tested the phase, then the check thread is started (2 MiB stack,
//    joined by `stop_checks` or the next run) with shared references to `state` and
//    `services`, and the report is read again (the run may already have moved it on).
// When the system refuses to create the thread, the run ends at once in "error" with
// kStartupThreadFailed, so a later call can start a new run; after `stop_checks` it
// ends at once in "error" with kStartupCheckStopped.
// Fails with kStartupUnavailable when the lock is poisoned. Does not wait for the run.
Result<StartupReport> startup_begin(const std::shared_ptr<StartupState>& state,
                                    const std::shared_ptr<StartupServices>& services, bool retry);

// Whether the saved library looks complete enough to launch without the check. Fails
// only when the media folder or the store's data folder cannot be determined (their
// sentences); every other failing test answers false. Creates, moves and writes
// nothing. Runs on the calling thread (the command runs it on the async runtime).
Result<bool> startup_can_fast_launch(StartupServices& services);

// The probe of one entity class of the partitioned store at `root`: the active layout
// is read, the class's file must be there when the layout lists the class among its
// initial entities, and the class is read (its rows dropped). `scope` is the class
// table's code (0: global). Fails with the sentence of the first step that failed.
Result<void> startup_entity_probe(StartupServices& services, const fs::path& root, const std::string& entity,
                                  std::uint8_t scope);

// Removes every warning whose file equals `file` component by component, so a file the
// media library has just registered is no longer flagged. Does nothing when the lock
// is poisoned; never fails. Takes only the report's lock.
void clear_startup_warnings(StartupState& state, const fs::path& file);

}  // namespace zdz::shell
