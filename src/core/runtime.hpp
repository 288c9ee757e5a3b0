#pragma once
// The async runtime: a fixed worker pool for command tasks, a blocking pool that grows
// on demand up to a bound for file and long work, and the main-thread queue.
//
// Every task carries a number. A task that throws is reported to the panic hook and
// answers with its failure text: "task N panicked with message \"...\"", or
// "task N panicked" when the thrown value had no message; a task dropped before it ran
// answers "task N was cancelled".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zdz::runtime {

using TaskId = std::uint64_t;

// Saves make and drop buffers of whole class files on whichever pool thread runs them,
// and a freed buffer goes back to the allocator arena of the thread that made it. With
// an arena for every thread, a burst of puts over the pool's threads left such buffers
// in every arena: many times the memory of the same puts in a row, never handed back.
// A few arenas for the whole process bound that and keep the reuse of freed buffers
// that makes a save of a large class cheap (a fixed threshold for handing large blocks
// to the system bounds it too, at the price of fresh pages for every such save). A
// process-wide choice: made once at program start, before any pool thread exists.
inline constexpr int kAllocatorArenas = 2;
void limit_allocator_arenas();

std::string task_panicked_text(TaskId id, const std::string& message);
std::string task_panicked_text(TaskId id);
std::string task_cancelled_text(TaskId id);

// The number of the task the calling thread runs (async or blocking); 0 outside one.
// Work a task hands on to later callbacks answers its failures with this number.
TaskId current_task_id();
// Inside a catch block only: reports the exception being handled to the panic hook and
// returns the failure text of task `id` for it, as a task boundary does.
std::string report_task_panic(TaskId id);

struct RuntimeOptions {
  unsigned async_workers = 4;
  unsigned blocking_max = 64;
};

class Runtime {
 public:
  // Starts the async workers at once; blocking threads start as work arrives. A count
  // of 0 is taken as 1.
  explicit Runtime(RuntimeOptions options = {});
  // Stops taking work, cancels what has not started (each receiver gets the cancelled
  // text), waits for running work and joins every thread. Work spawned while it runs
  // is cancelled at once on the spawning thread. Never call it from a pool thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on an async worker; returns its task number. `on_failure` receives
  // the failure text when the task throws or is cancelled, so a command can still
  // answer exactly once; it runs on the worker (on the destroying or spawning thread
  // for a cancelled task). Any thread may call it.
  TaskId spawn(std::function<void()> task, std::function<void(std::string)> on_failure = {});
  // Runs `job` on the blocking pool, starting a new thread when all are busy (up to
  // the bound; past it the job waits its turn).
  TaskId spawn_blocking(std::function<void()> job, std::function<void(std::string)> on_failure = {});

  // Runs `job` on the blocking pool and gives its Result, or the failure text as the
  // error when it throws or is cancelled. Name the value type: run_blocking<int>(...).
  template <class T>
  std::future<Result<T>> run_blocking(std::function<Result<T>()> job);

  // Runs every job and returns once all have run: the calling thread works through them
  // with up to `helpers` threads of the blocking pool beside it, each taking the next job
  // not yet taken. The caller never waits for a thread the pool cannot spare, so a
  // blocking-pool thread may call it too. The first exception a job throws is rethrown
  // once every job has run. Any thread.
  void run_all_beside(std::vector<std::function<void()>>& jobs, std::size_t helpers = 7);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs jobs on a runtime's blocking pool one at a time, in the order in which their
// places were taken, whatever order the jobs are handed in: work takes its place when
// it arrives and hands its job over when it is ready. A place dropped without a job is
// skipped. The lane's state lives as long as a place or a queued job needs it, so the
// lane object may go first. Any thread.
class OrderedLane {
  struct Impl;
  struct Turn;

 public:
  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Gives the place up when no job was handed over.
    ~Place();

    // Queues `job` in this place: it runs on `runtime`'s blocking pool once every
    // earlier place has run or was given up, and the next place waits for it to end.
    // `on_failure` as for `Runtime::spawn_blocking`. Once per place; `runtime` must
    // outlive the job.
    void run(Runtime& runtime, std::function<void()> job, std::function<void(std::string)> on_failure = {});

   private:
    friend class OrderedLane;
    Place(std::shared_ptr<Impl> lane, std::uint64_t number) : lane_(std::move(lane)), number_(number) {}
    void give_up();
    std::shared_ptr<Impl> lane_;
    std::uint64_t number_ = 0;
  };

  // A place's answer handed on by its job to work that ends later (see answer_later).
  // Move-only; any thread.
  class LaterAnswer {
   public:
    LaterAnswer() = default;
    LaterAnswer(LaterAnswer&&) noexcept = default;
    LaterAnswer& operator=(LaterAnswer&& other) noexcept;
    LaterAnswer(const LaterAnswer&) = delete;
    LaterAnswer& operator=(const LaterAnswer&) = delete;
    // Dropped unused, the place answers with nothing, so the places after it are not
    // held up for ever.
    ~LaterAnswer();

    // Runs `answer` in the place's turn, as `answer_in_turn` does. Once: a second call,
    // or one on a token made outside a lane's job, runs `answer` at once. What `answer`
    // throws is reported to the panic hook when it runs in turn.
    void answer(std::function<void()> answer);

   private:
    friend class OrderedLane;
    explicit LaterAnswer(std::shared_ptr<Turn> turn) : turn_(std::move(turn)) {}
    std::shared_ptr<Turn> turn_;
  };

  OrderedLane();
  ~OrderedLane();
  OrderedLane(const OrderedLane&) = delete;
  OrderedLane& operator=(const OrderedLane&) = delete;

  // The next place in line.
  Place take();

  // Called from inside a lane's job: the lane starts the next place now, while this
  // job goes on (a write that has taken its turn in a later pass and only waits for
  // it). Elsewhere, and a second time, it does nothing.
  static void let_next_start();

  // Called from inside a lane's job with what answers its caller: `answer` runs once
  // every earlier place has answered (at once when they have), on whichever thread's
  // answer came before it, so callers hear answers in place order even when a job let
  // the next one start early. A place answers once: by this call, by its failure
  // receiver when the job threw or never ran, when its job ends without having
  // answered, or when it is given up. What `answer` throws is reported to the panic
  // hook. Outside a lane's job, and a second time, `answer` runs at once.
  static void answer_in_turn(std::function<void()> answer);

  // Called from inside a lane's job that hands its work on and returns before the
  // answer is known: the place then answers through the token, whenever that is used,
  // and not when the job ends. The lane still moves on when the job ends (or earlier,
  // by `let_next_start`), and answers stay in place order. A job that throws answers
  // its failure text in its turn (also when the throw drops the token); a token's
  // answer after that runs at once. Outside a lane's job, once the place has answered,
  // and a second time, the token answers at once.
  static LaterAnswer answer_later();

 private:
  std::shared_ptr<Impl> impl_;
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
  // Queues `job` for the main thread and calls the wakeup; any thread. A job that
  // throws is reported to the panic hook and the others still run.
  void post(std::function<void()> job);
  // Runs `job` on the main thread and waits; runs it at once when already there, so
  // a main-thread caller never deadlocks. What `job` throws is rethrown here; a job
  // dropped unrun (the queue destroyed) raises a PanicError. The main thread must be
  // bound and running the queue, or a caller from another thread waits forever.
  void post_and_wait(std::function<void()> job);
  // Runs the jobs queued when it starts (later ones wait for the next call, their
  // wakeup already made); returns how many ran. Main thread only.
  std::size_t run_pending();
  // Wakes whoever waits for work (the loop integration installs this). Called on the
  // posting thread after each post, with no lock held.
  void set_wakeup(std::function<void()> wakeup);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
std::future<Result<T>> Runtime::run_blocking(std::function<Result<T>()> job) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> future = promise->get_future();
  spawn_blocking([promise, job = std::move(job)] { promise->set_value(job()); },
                 [promise](std::string text) { promise->set_value(fail(std::move(text))); });
  return future;
}

}  // namespace zdz::runtime
