#pragma once
// Driving the program's application in this process, as its pages would: the GTK loop
// runs on the test's main thread (`App::run`) while a driver thread calls commands and
// waits for what they change. Header only.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/command_call.hpp"
#include "support/wait.hpp"

namespace zdz::desktop::testing {

// A page's call of a command from the window `label`, made in this process: a
// synchronous command on the main thread, an asynchronous one on the calling thread
// as an async worker would run it. Answers "no reply in 30 s" as an error when none came.
inline InvokeReply call_command(App& app, Reply (*command)(CommandCall&), Json args, bool on_main,
                                const std::string& label = "main") {
  auto reply = std::make_shared<std::promise<InvokeReply>>();
  auto future = reply->get_future();
  InvokeRequest request{"test", named_arguments(std::move(args)),
                        CallOrigin{label, label, true, "zdz://localhost/index.html", true},
                        [reply](InvokeReply r) { reply->set_value(std::move(r)); }};
  auto run = [&app, command, request = std::move(request)]() mutable {
    CommandCall c(app, std::move(request));
    (void)command(c);
  };
  if (on_main) {
    (void)app.call_on_main(run);
  } else {
    run();
  }
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return {false, Json("no reply in 30 s")};
  return future.get();
}

// Waits for `done`, asking again every 50 ms, for at most 20 s.
inline bool eventually(const std::function<bool()>& done) {
  return test_support::wait_until(done, std::chrono::seconds(20), std::chrono::milliseconds(50));
}

// Runs the application's loop on this (the main) thread while `driver` runs on a thread
// of its own, and ends the loop once the driver returns; answers the loop's outcome.
// The last window closing does not end the loop before that.
inline RunOutcome run_driven(App& app, const std::function<void()>& driver) {
  std::thread thread([&app, &driver] {
    driver();
    app.request_exit(0);
  });
  RunOutcome outcome = app.run([](App&, RunEvent& event) {
    if (event.kind == RunEvent::Kind::ExitRequested && !event.exit_request->code())
      event.exit_request->prevent_exit();
  });
  thread.join();
  return outcome;
}

}  // namespace zdz::desktop::testing
