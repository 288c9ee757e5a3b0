#pragma once
// The async runtime: a fixed worker pool for command tasks, a blocking pool that grows
// on demand up to a bound for file and long work, and the main-thread queue.
//
// Every task carries a number. A task that throws is reported to the panic hook and
// answers with its failure text: "task N panicked with message \"...\"", or
// "task N panicked" when the thrown value had no message; a task dropped before it ran
// answers "task N was cancelled".

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace zdz::runtime {

using TaskId = std::uint64_t;

std::string task_panicked_text(TaskId id, const std::string& message);
std::string task_panicked_text(TaskId id);
std::string task_cancelled_text(TaskId id);

struct RuntimeOptions {
  unsigned async_workers = 4;
  unsigned blocking_max = 64;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // stops taking work, cancels what has not started, joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on an async worker. `on_failure` receives the failure text when the
  // task throws or is cancelled, so a command can still answer exactly once.
  TaskId spawn(std::function<void()> task, std::function<void(std::string)> on_failure = {});
  // Runs `job` on the blocking pool, starting a new thread when all are busy (up to
  // the bound; past it the job waits its turn).
  TaskId spawn_blocking(std::function<void()> job, std::function<void(std::string)> on_failure = {});

  // Runs `job` on the blocking pool and gives its Result, or the failure text.
  template <class T>
  std::future<Result<T>> run_blocking(std::function<Result<T>()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The main-thread queue. The thread that runs the desktop loop calls `run_pending`
// (or the loop integration does); other threads post work and may wait for it.
class MainQueue {
 public:
  MainQueue();
  ~MainQueue();
  // Marks the calling thread as the main thread.
  void bind_to_current_thread();
  bool on_main_thread() const;
  void post(std::function<void()> job);
  // Runs `job` on the main thread and waits; runs it at once when already there.
  void post_and_wait(std::function<void()> job);
  // Runs what is queued; returns how many jobs ran.
  std::size_t run_pending();
  // Wakes whoever waits for work (the loop integration installs this).
  void set_wakeup(std::function<void()> wakeup);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zdz::runtime
