// The start-up report and the state that guards it.
//
// Lock order: the report's lock is the innermost lock of the start-up check. It may be
// taken while the store's layout lock is held (by the check thread), never the other
// way round; the worker count has a plain mutex of its own, taken alone.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "core/json_record.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "shell/messages.hpp"
#include "shell/startup.hpp"
#include "shell/startup_internal.hpp"

namespace zdz::shell {

std::string_view startup_phase_text(StartupPhase phase) {
  switch (phase) {
    case StartupPhase::kIdle:
      return "idle";
    case StartupPhase::kPreparing:
      return "preparing";
    case StartupPhase::kReady:
      return "ready";
    case StartupPhase::kError:
      return "error";
  }
  return "error";
}

Json StartupWarning::to_json() const {
  return json::RecordWriter().field("path", path).field("name", name).field("message", message).done();
}

Json StartupReport::to_json() const {
  return json::RecordWriter()
      .field("phase", std::string(startup_phase_text(phase)))
      .field("detail", detail)
      .field("checked", checked)
      .field("total", total)
      .field("bytes", bytes)
      .field("error", error)
      .field("warnings", warnings)
      .field("repairEntity", repair_entity)
      .done();
}

StartupReport startup_report_default() {
  StartupReport report;
  report.phase = StartupPhase::kIdle;
  report.detail = std::string(kDetailWaiting);
  return report;
}

Json startup_report_json(const StartupReport& report) { return report.to_json(); }

Result<StartupReport> StartupState::read() const {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(std::string(kStartupUnavailable));
  return report_ref();
}

int StartupState::running_workers() const {
  MutexLock lock(workers_mutex_);
  return workers_;
}

bool StartupState::wait_until_no_worker(std::chrono::milliseconds timeout) const {
  MutexLock lock(workers_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (workers_ != 0) {
    if (lock.wait_until(workers_changed_, deadline) == std::cv_status::timeout) return workers_ == 0;
  }
  return true;
}

StartupState::~StartupState() {
  if (join_) join_();
}

bool StartupState::worker_starting() {
  MutexLock lock(workers_mutex_);
  if (stopping_) return false;
  ++workers_;
  ++launching_;
  return true;
}

void StartupState::worker_launched(std::function<void()> join) {
  std::function<void()> earlier;
  {
    MutexLock lock(workers_mutex_);
    earlier = std::exchange(join_, std::move(join));
    --launching_;
  }
  workers_changed_.notify_all();
  // A new run starts only once the earlier one has set its outcome, so its thread is
  // at most a few instructions from its end.
  if (earlier) earlier();
}

void StartupState::stop_checks() {
  std::function<void()> join;
  {
    MutexLock lock(workers_mutex_);
    stopping_ = true;
    stop_requested_.store(true, std::memory_order_release);
    // A start that is between its count and its thread's creation hands its join over
    // first, so no thread is missed.
    while (!(workers_ == 0 && launching_ == 0)) lock.wait(workers_changed_);
    join = std::move(join_);
    join_ = nullptr;
  }
  if (join) join();
}

void StartupState::worker_ended() {
  {
    MutexLock lock(workers_mutex_);
    --workers_;
  }
  workers_changed_.notify_all();
}

std::shared_ptr<StartupState> new_startup_state() { return std::make_shared<StartupState>(); }

Result<StartupReport> read_startup_report(const StartupState& state) { return state.read(); }

void clear_startup_warnings(StartupState& state, const fs::path& file) {
  state.update([&](StartupReport& report) {
    std::erase_if(report.warnings, [&](const StartupWarning& warning) { return warning.file == file; });
  });
}

void add_startup_warning(StartupState& state, const fs::path& file, std::string message) {
  StartupWarning warning;
  warning.file = file;
  warning.path = text::path_to_text_lossy(file);
  warning.name = text::path_to_text_lossy(file.filename());
  warning.message = std::move(message);
  state.update([&](StartupReport& report) { report.warnings.push_back(std::move(warning)); });
}

void set_repair_entity(StartupState& state, const std::string& entity) {
  state.update([&](StartupReport& report) { report.repair_entity = entity; });
}

}  // namespace zdz::shell
