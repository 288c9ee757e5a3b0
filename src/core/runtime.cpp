#include "core/runtime.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/panic.hpp"
#include "core/sync.hpp"

// Lock order: each pool has one mutex and no code holds two of them at once. No
// callback (job, failure receiver, wakeup) is ever called with a lock held.

namespace zdz::runtime {

void limit_allocator_arenas() { (void)::mallopt(M_ARENA_MAX, kAllocatorArenas); }

namespace {

// Task numbers are unique in the process, so two runtimes never print the same one.
std::atomic<TaskId> next_task_id{1};

TaskId new_task_id() { return next_task_id.fetch_add(1, std::memory_order_relaxed); }

// The message in double quotes with the escapes a reader expects of a quoted string:
// quote, backslash and the usual control escapes; other control characters as \u{hex}.
std::string quoted(const std::string& message) {
  std::string out;
  out.reserve(message.size() + 2);
  out += '"';
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

struct Job {
  TaskId id = 0;
  std::function<void()> work;
  std::function<void(std::string)> on_failure;
};

// Hands a failure text to the task's receiver; a receiver that throws is itself a
// failure of the boundary, reported and dropped so the worker survives.
void deliver_failure(Job& job, std::string text) {
  if (!job.on_failure) return;
  try {
    job.on_failure(std::move(text));
  } catch (...) {
    report_panic(panic_info_from_current_exception());
  }
}

thread_local TaskId running_task = 0;

// The task boundary: whatever escapes the job is reported to the panic hook and
// answered with the failure text.
void run_job(Job& job) {
  std::string failure;
  struct Running {
    TaskId outer = running_task;
    ~Running() { running_task = outer; }
  } running;
  running_task = job.id;
  try {
    job.work();
    return;
  } catch (...) {
    failure = report_task_panic(job.id);
  }
  deliver_failure(job, std::move(failure));
}

void cancel_all(std::deque<Job>& jobs) {
  for (Job& job : jobs) deliver_failure(job, task_cancelled_text(job.id));
  jobs.clear();
}

}  // namespace

std::string task_panicked_text(TaskId id, const std::string& message) {
  return fmt::format("task {} panicked with message {}", id, quoted(message));
}

std::string task_panicked_text(TaskId id) { return fmt::format("task {} panicked", id); }

std::string task_cancelled_text(TaskId id) { return fmt::format("task {} was cancelled", id); }

TaskId current_task_id() { return running_task; }

std::string report_task_panic(TaskId id) {
  PanicInfo info = panic_info_from_current_exception();
  report_panic(info);
  return info.has_message ? task_panicked_text(id, info.message) : task_panicked_text(id);
}

struct Runtime::Impl {
  // Async pool: a fixed set of workers started with the runtime.
  Mutex async_mutex;
  std::condition_variable async_cv;
  std::deque<Job> async_queue ZDZ_GUARDED_BY(async_mutex);
  std::vector<std::thread> async_threads ZDZ_GUARDED_BY(async_mutex);
  bool async_stopping ZDZ_GUARDED_BY(async_mutex) = false;

  // Blocking pool: a thread is added whenever queued jobs outnumber the idle threads,
  // up to the bound, so a job that waits for a long time never holds others back
  // while the bound allows another thread.
  Mutex blocking_mutex;
  std::condition_variable blocking_cv;
  std::deque<Job> blocking_queue ZDZ_GUARDED_BY(blocking_mutex);
  std::vector<std::thread> blocking_threads ZDZ_GUARDED_BY(blocking_mutex);
  std::size_t blocking_running ZDZ_GUARDED_BY(blocking_mutex) = 0;
  std::size_t blocking_max ZDZ_GUARDED_BY(blocking_mutex) = 1;
  bool blocking_stopping ZDZ_GUARDED_BY(blocking_mutex) = false;

  void async_loop() {
    MutexLock lock(async_mutex);
    for (;;) {
      while (!(async_stopping || !async_queue.empty())) lock.wait(async_cv);
      if (async_queue.empty()) return;  // stopping and nothing left
      Job job = std::move(async_queue.front());
      async_queue.pop_front();
      lock.unlock();
      run_job(job);
      job = Job{};  // the job's captures die outside the lock, too
      lock.lock();
    }
  }

  void blocking_loop() {
    MutexLock lock(blocking_mutex);
    for (;;) {
      while (!(blocking_stopping || !blocking_queue.empty())) lock.wait(blocking_cv);
      if (blocking_queue.empty()) return;
      Job job = std::move(blocking_queue.front());
      blocking_queue.pop_front();
      ++blocking_running;
      lock.unlock();
      run_job(job);
      job = Job{};
      lock.lock();
      --blocking_running;
    }
  }
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->blocking_max = options.blocking_max == 0 ? 1 : options.blocking_max;
  unsigned workers = options.async_workers == 0 ? 1 : options.async_workers;
  impl_->async_threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    impl_->async_threads.emplace_back([impl = impl_.get()] { impl->async_loop(); });
  }
}

Runtime::~Runtime() {
  std::deque<Job> async_dropped;
  std::deque<Job> blocking_dropped;
  std::vector<std::thread> async_threads;
  std::vector<std::thread> blocking_threads;
  {
    MutexLock lock(impl_->async_mutex);
    impl_->async_stopping = true;
    async_dropped.swap(impl_->async_queue);
    async_threads.swap(impl_->async_threads);
  }
  {
    MutexLock lock(impl_->blocking_mutex);
    impl_->blocking_stopping = true;
    blocking_dropped.swap(impl_->blocking_queue);
    blocking_threads.swap(impl_->blocking_threads);
  }
  impl_->async_cv.notify_all();
  impl_->blocking_cv.notify_all();
  // Cancelling before joining: a running task may be waiting for one of these jobs.
  cancel_all(async_dropped);
  cancel_all(blocking_dropped);
  for (std::thread& t : async_threads) t.join();
  for (std::thread& t : blocking_threads) t.join();
}

TaskId Runtime::spawn(std::function<void()> task, std::function<void(std::string)> on_failure) {
  Job job{new_task_id(), std::move(task), std::move(on_failure)};
  TaskId id = job.id;
  {
    MutexLock lock(impl_->async_mutex);
    if (!impl_->async_stopping) {
      impl_->async_queue.push_back(std::move(job));
      impl_->async_cv.notify_one();
      return id;
    }
  }
  deliver_failure(job, task_cancelled_text(id));
  return id;
}

namespace {

// The jobs of one `run_all_beside`, taken one by one by whichever thread comes next; a
// helper the pool starts late finds nothing left and ends at once.
struct SharedJobs {
  explicit SharedJobs(std::vector<std::function<void()>>& all) : jobs(all), count(all.size()) {}
  std::vector<std::function<void()>>& jobs;  // touched only for a job not yet taken
  const std::size_t count;
  std::atomic<std::size_t> next{0};
  Mutex mutex;
  std::condition_variable finished;
  std::size_t done ZDZ_GUARDED_BY(mutex) = 0;
  std::exception_ptr failure ZDZ_GUARDED_BY(mutex);

  void work() {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      std::exception_ptr thrown;
      try {
        jobs[i]();
      } catch (...) {
        thrown = std::current_exception();
      }
      MutexLock lock(mutex);
      if (thrown && !failure) failure = thrown;
      if (++done == count) finished.notify_all();
    }
  }
};

}  // namespace

void Runtime::run_all_beside(std::vector<std::function<void()>>& jobs, std::size_t helpers) {
  if (jobs.empty()) return;
  auto shared = std::make_shared<SharedJobs>(jobs);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  helpers = std::min({helpers, jobs.size() - 1, cores - 1});
  for (std::size_t i = 0; i < helpers; ++i) spawn_blocking([shared] { shared->work(); });
  shared->work();
  MutexLock lock(shared->mutex);
  while (shared->done < shared->count) lock.wait(shared->finished);
  if (shared->failure) std::rethrow_exception(shared->failure);
}

TaskId Runtime::spawn_blocking(std::function<void()> job_work, std::function<void(std::string)> on_failure) {
  Job job{new_task_id(), std::move(job_work), std::move(on_failure)};
  TaskId id = job.id;
  {
    MutexLock lock(impl_->blocking_mutex);
    if (!impl_->blocking_stopping) {
      impl_->blocking_queue.push_back(std::move(job));
      std::size_t threads = impl_->blocking_threads.size();
      std::size_t idle = threads - impl_->blocking_running;
      if (impl_->blocking_queue.size() > idle && threads < impl_->blocking_max) {
        impl_->blocking_threads.emplace_back([impl = impl_.get()] { impl->blocking_loop(); });
      } else {
        impl_->blocking_cv.notify_one();
      }
      return id;
    }
  }
  deliver_failure(job, task_cancelled_text(id));
  return id;
}

// ---------------------------------------------------------------------------------
// Ordered lane
//
// Lock order: the lane's mutex is never held while a job starts or runs, nor while an
// answer runs, so a job that fails at once (a runtime that is stopping) may re-enter
// the lane.

// One started place: the lane moves on once and the place answers once, whichever of
// the job, its failure receiver, the job's early release or its later answer comes
// first.
struct OrderedLane::Turn : std::enable_shared_from_this<OrderedLane::Turn> {
  Turn(std::shared_ptr<Impl> owner, std::uint64_t place) : lane(std::move(owner)), number(place) {}
  std::shared_ptr<Impl> lane;
  std::uint64_t number;
  std::atomic<bool> moved_on{false};
  std::atomic<bool> answered{false};
  // The job handed its answer to a token: its end answers nothing.
  std::atomic<bool> handed_on{false};

  void move_on();
  // False, leaving `answer` as it was, when the place has answered already.
  bool answer(std::function<void()>& reply);
};

struct OrderedLane::Impl : std::enable_shared_from_this<OrderedLane::Impl> {
  enum class State : unsigned char { waiting, ready, given_up };
  struct Entry {
    State state = State::waiting;
    Runtime* runtime = nullptr;
    std::function<void()> job;
    std::function<void(std::string)> on_failure;
  };

  Mutex mutex;
  std::deque<Entry> entries ZDZ_GUARDED_BY(mutex);  // entries[i] holds place number first + i
  std::uint64_t first ZDZ_GUARDED_BY(mutex) = 0;
  std::uint64_t next ZDZ_GUARDED_BY(mutex) = 0;
  bool running ZDZ_GUARDED_BY(mutex) = false;    // a job of the lane was started and has not ended
  bool advancing ZDZ_GUARDED_BY(mutex) = false;  // some thread is starting the next jobs
  // Every place below `answered_below` has answered; `answers` holds the answers of
  // later places that came early (an empty one stands for a place with nothing to say).
  std::uint64_t answered_below ZDZ_GUARDED_BY(mutex) = 0;
  std::map<std::uint64_t, std::function<void()>> answers ZDZ_GUARDED_BY(mutex);
  bool answering ZDZ_GUARDED_BY(mutex) = false;  // some thread is running the answers in turn

  Entry& entry(std::uint64_t number) ZDZ_REQUIRES(mutex) {
    return entries[static_cast<std::size_t>(number - first)];
  }

  void settle(std::uint64_t number, Entry settled) {
    {
      MutexLock lock(mutex);
      entry(number) = std::move(settled);
    }
    advance();
  }

  void finished() {
    {
      MutexLock lock(mutex);
      running = false;
    }
    advance();
  }

  // Starts the head job when it is ready and none runs. One thread at a time does
  // this; another that finds it busy leaves the work to it, which looks again after
  // each start, so a job that ends at once never recurses here.
  void advance() {
    MutexLock lock(mutex);
    if (advancing) return;
    advancing = true;
    while (!running) {
      while (!entries.empty() && entries.front().state == State::given_up) {
        entries.pop_front();
        ++first;
      }
      if (entries.empty() || entries.front().state != State::ready) break;
      Entry head = std::move(entries.front());
      entries.pop_front();
      const std::uint64_t number = first++;
      running = true;
      lock.unlock();
      start(number, std::move(head));
      lock.lock();
    }
    advancing = false;
  }

  // Files the answer of place `number` and runs every answer whose turn has come. One
  // thread at a time runs them, in place order; another that finds it busy leaves its
  // answer to it, which looks again after each one.
  void answer(std::uint64_t number, std::function<void()> reply) {
    {
      MutexLock lock(mutex);
      answers.emplace(number, std::move(reply));
      if (answering) return;
      answering = true;
    }
    for (;;) {
      std::function<void()> due;
      {
        MutexLock lock(mutex);
        auto it = answers.begin();
        if (it == answers.end() || it->first != answered_below) {
          answering = false;
          return;
        }
        due = std::move(it->second);
        answers.erase(it);
        ++answered_below;
      }
      if (!due) continue;
      try {
        due();
      } catch (...) {
        report_panic(panic_info_from_current_exception());
      }
    }
  }

  // The running job's place; none outside a lane's job.
  static inline thread_local Turn* current_turn = nullptr;

  void start(std::uint64_t number, Entry head) {
    auto turn = std::make_shared<Turn>(shared_from_this(), number);
    struct AtEnd {
      Turn& turn;
      Turn* outer;
      int unwinding = std::uncaught_exceptions();
      ~AtEnd() {
        current_turn = outer;
        // A job that threw answers through its failure receiver, which comes next; one
        // that handed its answer on answers through the token.
        if (std::uncaught_exceptions() == unwinding && !turn.handed_on.load()) {
          std::function<void()> nothing;
          (void)turn.answer(nothing);
        }
        turn.move_on();
      }
    };
    head.runtime->spawn_blocking(
        [job = std::move(head.job), turn] {
          AtEnd at_end{*turn, current_turn};
          current_turn = turn.get();
          job();
        },
        [on_failure = std::move(head.on_failure), turn](std::string text) {
          turn->move_on();
          std::function<void()> deliver = [on_failure, text = std::move(text)] {
            if (on_failure) on_failure(text);
          };
          if (!turn->answer(deliver)) deliver();
        });
  }
};

void OrderedLane::Turn::move_on() {
  if (!moved_on.exchange(true)) lane->finished();
}

bool OrderedLane::Turn::answer(std::function<void()>& reply) {
  if (answered.exchange(true)) return false;
  lane->answer(number, std::move(reply));
  return true;
}

OrderedLane::OrderedLane() : impl_(std::make_shared<Impl>()) {}

void OrderedLane::let_next_start() {
  if (Impl::current_turn != nullptr) Impl::current_turn->move_on();
}

void OrderedLane::answer_in_turn(std::function<void()> answer) {
  Turn* turn = Impl::current_turn;
  if (turn != nullptr && turn->answer(answer)) return;
  answer();
}

OrderedLane::LaterAnswer OrderedLane::answer_later() {
  Turn* turn = Impl::current_turn;
  if (turn == nullptr || turn->answered.load() || turn->handed_on.exchange(true)) return LaterAnswer();
  return LaterAnswer(turn->shared_from_this());
}

OrderedLane::LaterAnswer& OrderedLane::LaterAnswer::operator=(LaterAnswer&& other) noexcept {
  if (this != &other) {
    if (turn_) answer({});
    turn_ = std::move(other.turn_);
  }
  return *this;
}

OrderedLane::LaterAnswer::~LaterAnswer() {
  if (!turn_) return;
  // Dropped while its own job throws: the job's failure text is the place's answer.
  if (std::uncaught_exceptions() > 0 && Impl::current_turn == turn_.get()) return;
  answer({});
}

void OrderedLane::LaterAnswer::answer(std::function<void()> answer) {
  std::shared_ptr<Turn> turn = std::move(turn_);
  turn_.reset();
  if (turn && turn->answer(answer)) return;
  if (answer) answer();
}

OrderedLane::~OrderedLane() = default;

OrderedLane::Place OrderedLane::take() {
  MutexLock lock(impl_->mutex);
  impl_->entries.emplace_back();
  return Place(impl_, impl_->next++);
}

OrderedLane::Place& OrderedLane::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    give_up();
    lane_ = std::move(other.lane_);
    number_ = other.number_;
  }
  return *this;
}

OrderedLane::Place::~Place() { give_up(); }

void OrderedLane::Place::give_up() {
  if (!lane_) return;
  auto lane = std::move(lane_);
  lane_.reset();
  lane->settle(number_, Impl::Entry{Impl::State::given_up, nullptr, {}, {}});
  lane->answer(number_, {});
}

void OrderedLane::Place::run(Runtime& runtime, std::function<void()> job,
                             std::function<void(std::string)> on_failure) {
  if (!lane_) return;
  auto lane = std::move(lane_);
  lane_.reset();
  lane->settle(number_, Impl::Entry{Impl::State::ready, &runtime, std::move(job), std::move(on_failure)});
}

struct MainQueue::Impl {
  mutable Mutex mutex;
  std::deque<std::function<void()>> queue ZDZ_GUARDED_BY(mutex);
  std::function<void()> wakeup ZDZ_GUARDED_BY(mutex);
  std::thread::id main_thread ZDZ_GUARDED_BY(mutex);
};

MainQueue::MainQueue() : impl_(std::make_unique<Impl>()) {}

MainQueue::~MainQueue() = default;

void MainQueue::bind_to_current_thread() {
  MutexLock lock(impl_->mutex);
  impl_->main_thread = std::this_thread::get_id();
}

bool MainQueue::on_main_thread() const {
  MutexLock lock(impl_->mutex);
  return impl_->main_thread == std::this_thread::get_id();
}

void MainQueue::post(std::function<void()> job) {
  std::function<void()> wakeup;
  {
    MutexLock lock(impl_->mutex);
    impl_->queue.push_back(std::move(job));
    wakeup = impl_->wakeup;
  }
  if (wakeup) wakeup();
}

void MainQueue::post_and_wait(std::function<void()> job) {
  if (on_main_thread()) {
    job();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Only the queued job owns the promise: dropping the job unrun breaks it and frees
  // the waiter.
  post([done = std::move(done), job = std::move(job)] {
    try {
      job();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    finished.get();
  } catch (const std::future_error& error) {
    if (error.code() != std::future_errc::broken_promise) throw;
    // The queue went away with the job still in it.
    panic("the main thread queue closed before the posted job ran");
  }
}

std::size_t MainQueue::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    MutexLock lock(impl_->mutex);
    batch.swap(impl_->queue);
  }
  for (auto& job : batch) {
    try {
      job();
    } catch (...) {
      // One failing job must not stop the loop that runs every window.
      report_panic(panic_info_from_current_exception());
    }
    job = nullptr;
  }
  return batch.size();
}

void MainQueue::set_wakeup(std::function<void()> wakeup) {
  MutexLock lock(impl_->mutex);
  impl_->wakeup = std::move(wakeup);
}

}  // namespace zdz::runtime
