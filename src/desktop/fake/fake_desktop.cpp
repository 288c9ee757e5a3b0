/*
 * Runs an application over a fake backend on a second thread and turns what a test does into jobs
 * posted to that loop. The synchronous helpers go through `action`, which posts a job and waits
 * for it; page calls instead return a future that the reply callback fulfils. `finished_` becomes
 * ready when the loop's run returns, which lets a waiting test notice that its job was dropped.
 * `start` has to come first, since it sets the backend and application pointers used everywhere
 * else.
 */
#include "desktop/fake/fake_desktop.hpp"

namespace zdz::desktop::fake {

Result<std::unique_ptr<FakeDesktop>> FakeDesktop::start(AppBuilder builder, RunEventHandler handler,
                                                        FakeSettings settings) {
  auto backend = std::make_unique<FakeBackend>(std::move(settings));
  // Taken before the move below gives the backend away; from then on this is a plain pointer
  // without ownership.
  FakeBackend* raw = backend.get();
  auto built = builder.build(std::move(backend));
  if (!built) return Failure(built.error());
  if (built->handed_over) return fail(std::string("The application handed over to a running one."));
  std::unique_ptr<FakeDesktop> desk(new FakeDesktop());
  desk->backend_ = raw;
  desk->app_ = std::move(built->app);
  // `get_future` may be called only once, so it is shared here, before the thread can set the
  // outcome. Waits and repeated exits then all read the same future.
  desk->finished_ = desk->outcome_.get_future().share();
  App* app = desk->app_.get();
  // The thread gets addresses inside the heap object, which stay the same when the returned
  // pointer is moved. They must outlive the loop, hence the join in the destructor.
  std::promise<RunOutcome>* outcome = &desk->outcome_;
  desk->loop_ = std::thread([app, outcome, handler = std::move(handler)]() mutable {
    outcome->set_value(app->run(std::move(handler)));
  });
  return desk;
}

FakeDesktop::~FakeDesktop() {
  // The order matters: the stop lets the run return, the join waits for that, and only then may
  // the application that the thread was using go. Destroying a thread that is still joinable would
  // terminate the process.
  backend_->force_stop();
  if (loop_.joinable()) loop_.join();
  app_.reset();
}

namespace {
// Waits for `done` while the loop runs (a stopped loop drops what is queued), at most 20 s.
bool wait_while_running(std::future<void>& done, const std::shared_future<RunOutcome>& finished) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return true;
    if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // A job can finish just after the 5 ms wait timed out and just before the loop ended. This
      // last look counts it as done.
      return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }
  }
  return false;
}
}  // namespace

void FakeDesktop::action(std::function<void(BackendHost&)> job) {
  // Shared with the queued job, so the promise still exists if the job runs after the wait below
  // has given up.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  backend_->post_action([job = std::move(job), done](BackendHost& host) {
    job(host);
    done->set_value();
  });
  // The result is dropped: callers are not told whether the job ran, so those with an answer start
  // from a default value.
  wait_while_running(finished, finished_);
}

void FakeDesktop::on_main(std::function<void()> job) {
  action([job = std::move(job)](BackendHost&) { job(); });
}

void FakeDesktop::settle() {
  // Each round goes once through both queues of the loop; what the work of one round
  // queues is done by the next.
  for (int round = 0; round < 8; ++round) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    App* app = app_.get();
    backend_->post_action([app, done](BackendHost&) {
      // When the second queue refuses the job, the promise is fulfilled here, so the round ends at
      // once instead of waiting out its 20 s.
      if (!app->post_to_main([done] { done->set_value(); })) done->set_value();
    });
    if (!wait_while_running(finished, finished_)) return;
  }
}

Result<Window> FakeDesktop::create_window(WindowConfig config) {
  // Builds on the calling thread; unlike the user actions, nothing is posted from here.
  return WindowBuilder(*app_, std::move(config)).build();
}

std::future<InvokeReply> FakeDesktop::invoke_async(std::string command, InvokePayload payload, CallAs as) {
  // The callback must answer once, as a second `set_value` would throw. If the last copy of the
  // promise goes unanswered, the future becomes ready with a broken-promise error.
  auto reply = std::make_shared<std::promise<InvokeReply>>();
  auto future = reply->get_future();
  FakeBackend* backend = backend_;
  backend_->post_action([backend, reply, command = std::move(command), payload = std::move(payload),
                         as = std::move(as)](BackendHost& host) mutable {
    // The captured arguments are moved out, so this job can run only once.
    backend->page_invoke(host, std::move(command), std::move(payload), as.webview, as.window, as.url,
                         as.top_frame, [reply](InvokeReply r) { reply->set_value(std::move(r)); });
  });
  return future;
}

std::future<InvokeReply> FakeDesktop::invoke_async(std::string command, Json args, CallAs as) {
  return invoke_async(std::move(command), named_arguments(std::move(args)), std::move(as));
}

InvokeReply FakeDesktop::invoke(std::string command, Json args, CallAs as) {
  auto future = invoke_async(std::move(command), named_arguments(std::move(args)), std::move(as));
  // After a timeout the future is simply abandoned; a late reply still lands in the promise its
  // callback holds.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return InvokeReply{false, Json("the fake desktop got no reply in 20 s")};
  }
  return future.get();
}

InvokeReply FakeDesktop::invoke_text(std::string command, std::string_view args_text, CallAs as) {
  auto parsed = json::parse_reporting_duplicates(args_text);
  // Text that does not parse becomes a failed reply here and never reaches the loop.
  if (!parsed) return InvokeReply{false, Json(parsed.error())};
  auto future = invoke_async(std::move(command), *std::move(parsed), std::move(as));
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return InvokeReply{false, Json("the fake desktop got no reply in 20 s")};
  }
  return future.get();
}

InvokeReply FakeDesktop::invoke_bytes(std::string command, RawBody body, CallAs as) {
  auto future = invoke_async(std::move(command), std::move(body), std::move(as));
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return InvokeReply{false, Json("the fake desktop got no reply in 20 s")};
  }
  return future.get();
}

void FakeDesktop::user_close(const std::string& label) {
  FakeBackend* backend = backend_;
  action([backend, label](BackendHost& host) { backend->user_close(host, label); });
}

void FakeDesktop::user_move(const std::string& label, PhysicalPosition position) {
  FakeBackend* backend = backend_;
  action([backend, label, position](BackendHost&) { backend->user_move(label, position); });
}

void FakeDesktop::user_resize(const std::string& label, PhysicalSize size) {
  FakeBackend* backend = backend_;
  action([backend, label, size](BackendHost&) { backend->user_resize(label, size); });
}

void FakeDesktop::drop_files(const std::string& label, std::vector<std::filesystem::path> paths) {
  FakeBackend* backend = backend_;
  action([backend, label, paths = std::move(paths)](BackendHost& host) mutable {
    backend->user_drop_files(host, label, std::move(paths), PhysicalPosition{10, 10});
  });
}

bool FakeDesktop::page_navigate(const std::string& label, const std::string& url) {
  // Denied is also the answer when the loop has ended and the job was dropped.
  bool allowed = false;
  FakeBackend* backend = backend_;
  on_main([&] { allowed = backend->page_navigate(label, url); });
  return allowed;
}

NewWindowAction FakeDesktop::page_new_window(const std::string& label, const std::string& url) {
  NewWindowAction answer = NewWindowAction::Deny;
  FakeBackend* backend = backend_;
  on_main([&] { answer = backend->page_new_window(label, url); });
  return answer;
}

std::optional<SchemeResponse> FakeDesktop::request_scheme(const std::string& scheme, SchemeRequest request) {
  std::optional<SchemeResponse> response;
  action([&](BackendHost& host) { response = host.serve(scheme, request); });
  return response;
}

void FakeDesktop::quit() {
  // Posted without waiting, since the request may end the loop; `wait_for_exit` tells whether it
  // did.
  backend_->post_action([](BackendHost& host) { host.exit_requested(); });
}

std::optional<RunOutcome> FakeDesktop::wait_for_exit(std::chrono::milliseconds timeout) {
  if (finished_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  // Reading a shared future does not use it up, so later calls return the same outcome.
  return finished_.get();
}

}  // namespace zdz::desktop::fake
