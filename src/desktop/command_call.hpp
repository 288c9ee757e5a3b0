#pragma once
// One call of a program command from a page, as the command bridge hands it over, and
// the small API every command is written with.
//
// A command is a plain function `Reply name(CommandCall& call)`. It takes its
// arguments first, in its order of arguments (calling window, application handle or
// service state, then payload arguments by key); the first one that fails is the
// reply. Then it makes its own checks, does its work and replies exactly once: with
// `ok`/`fail` at once, or by handing the call to the blocking pool, or by deferring
// the reply to a callback. A `Reply` can only be made by those, so a command cannot
// forget to answer:
//
//   // src/media/commands.cpp
//   Reply native_media_open(CommandCall& call) {
//     auto request = call.arg<MediaPathRequest>("request");  // exact argument errors
//     if (!request) return call.fail(request.error());
//     auto store = call.state<MediaState>();                // registered service state
//     if (!store) return call.fail(store.error());
//     return call.on_blocking_pool([r = *std::move(request), s = *store](desktop::App& app) {
//       return open_media_folder(app, *s, r);               // Result<T>: T becomes the JSON value
//     });
//   }
//
// Argument errors read "invalid args `K` for command `C`: R", where R is
// "command C missing required key K" (absent and not optional), "command C expected a
// value for key K but the IPC call used a bytes payload" (the call carried raw bytes),
// or the JSON reader's complaint (see arg_reader.hpp). An optional argument reads a
// missing key or null as none. An argument object that is not an object has no keys.
//
// Threads: a synchronous command runs on the main thread inside the dispatcher call;
// an asynchronous one on an async worker. Any thread may reply. Every call gets
// exactly one reply: a second one is dropped and reported, and a call dropped without
// a reply answers "The command C ended without a reply."

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "desktop/arg_reader.hpp"
#include "desktop/messages.hpp"
#include "desktop/window.hpp"

namespace zdz::desktop {

class App;

// A raw-bytes payload with its request headers.
struct RawBody {
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> headers;
  // First header of that name, compared without case; none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// Named arguments (a JSON object, with the repeated keys and number texts its parse
// reported, pointers relative to the object) or raw bytes.
using InvokePayload = std::variant<json::ParsedWithDuplicates, RawBody>;

// Named arguments built in code (no repeated keys to report).
inline InvokePayload named_arguments(Json args) {
  return json::ParsedWithDuplicates{std::move(args), {}, {}};
}

// Who made the call.
struct CallOrigin {
  std::string webview_label;
  std::string window_label;       // the window that holds the webview
  bool is_window_webview = true;  // the window's own webview (not a child webview)
  std::string page_url;           // current address of the calling document
  bool top_frame = true;          // false for a call from a frame inside the page

  // A page the program serves itself from its embedded front end, in the top frame.
  bool is_program_page() const;
};

// The single reply to a page's call: a value, or an error whose value is the text.
struct InvokeReply {
  bool ok = true;
  Json value;
};

// Delivers the reply to the page; called once, from any thread.
using Responder = std::function<void(InvokeReply)>;

struct InvokeRequest {
  std::string command;
  InvokePayload payload = named_arguments(Json::object());
  CallOrigin origin;
  Responder responder;
};

class ReplySlot;

// Proof that a command replied or handed its reply on.
class [[nodiscard]] Reply {
 private:
  friend class CommandCall;
  friend class PendingReply;
  Reply() = default;
};

// A reply made later, from any thread; dropped unanswered it answers the no-reply
// sentence.
class PendingReply {
 public:
  PendingReply() = default;
  void ok(Json value = nullptr);
  void fail(std::string error);
  template <class T>
  void reply(Result<T> result);

 private:
  friend class CommandCall;
  explicit PendingReply(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<ReplySlot> slot_;
};

// The reply of a call whose blocking job handed its work on (see
// `CommandCall::on_blocking_pool_later`): answered from any thread, it goes out in the
// call's turn of its lane, after the replies of every call before it. Copies share the
// one reply: the first answer wins (a second is dropped and reported), and dropped
// unanswered it answers the no-reply sentence in that turn.
class LaterReply {
 public:
  LaterReply() = default;
  // Answers with what `make` returns: a Result<T> (T as JSON, void as null) or a Json
  // value. What `make` throws goes to the panic hook and answers the failure text of the
  // task that handed the work on.
  template <class F>
  void answer_with(F make);

 private:
  friend class CommandCall;
  struct State;
  explicit LaterReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void deliver(Result<Json> reply);
  runtime::TaskId task() const;
  std::shared_ptr<State> state_;
};

// A command's value as JSON: zdz::Json as it is, a type with `Json to_json() const`
// through it, anything else through nlohmann's conversion.
template <class T>
Json to_reply_json(T&& value) {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (std::is_same_v<U, Json>) {
    return std::forward<T>(value);
  } else if constexpr (requires(const U& u) {
                         { u.to_json() } -> std::convertible_to<Json>;
                       }) {
    return value.to_json();
  } else {
    return Json(std::forward<T>(value));
  }
}

class CommandCall {
 public:
  // Made by the layer's bridge from a page's call.
  CommandCall(App& app, InvokeRequest request);
  CommandCall(CommandCall&&) noexcept = default;
  CommandCall& operator=(CommandCall&&) noexcept = default;
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;
  ~CommandCall();

  const std::string& name() const { return name_; }
  App& app() const { return *app_; }
  const CallOrigin& origin() const { return origin_; }
  const std::string& webview_label() const { return origin_.webview_label; }

  // The calling window; fails with "current webview is not a WebviewWindow" when the
  // call came from a child webview.
  Result<Window> window() const;
  Result<std::string> window_label() const;

  // Argument K as type T (see the header comment for the errors).
  template <class T>
  Result<T> arg(std::string_view key) const;
  // Argument K as type T; a missing key or null reads as none.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const;
  // The raw-bytes payload, or none when the call carried named arguments.
  const RawBody* body() const { return std::get_if<RawBody>(&payload_); }
  // The named arguments, or none for a raw-bytes payload.
  const Json* args() const {
    auto* parsed = std::get_if<json::ParsedWithDuplicates>(&payload_);
    return parsed ? &parsed->value : nullptr;
  }

  // A service state registered with the application, by type; fails with "The
  // service state {type} is not registered."
  template <class T>
  Result<std::shared_ptr<T>> state() const;

  Reply ok(Json value = nullptr);
  template <class T>
  Reply ok(T&& value) {
    return ok(to_reply_json(std::forward<T>(value)));
  }
  Reply fail(std::string error);
  template <class T>
  Reply reply(Result<T> result);

  // Runs `job` on the blocking pool and replies with what it returns: a Result<T>
  // (T as JSON, void as null) or a Json value. `job` is callable with `App&` or with
  // nothing; it must be copyable or movable. A job that throws answers the task
  // failure text.
  template <class F>
  Reply on_blocking_pool(F job);
  // The same for a job that hands its work on and returns before the reply is known:
  // `job` is called with `App&` and the call's `LaterReply`, which it or the work it
  // started answers later. A job that throws answers the task failure text.
  template <class F>
  Reply on_blocking_pool_later(F job);

  // Takes the call's place in `lane` now, so that the job it later hands to
  // `on_blocking_pool` runs after those of every call that took a place before it,
  // and before those of every later one; its reply goes out after theirs, also when
  // an earlier job let the lane go on before it ended. The dispatcher calls it on the main thread,
  // where pages' calls arrive in order. A call that answers without such a job gives
  // its place up.
  void join_lane(runtime::OrderedLane& lane) { place_ = lane.take(); }

  // Hands the reply to a callback; the command then returns the Reply given here.
  std::pair<PendingReply, Reply> defer();

  // Fails the call with the given text if it has not been answered; for the
  // dispatcher's task failure receivers. Copyable, any thread.
  std::function<void(std::string)> failure_responder() const;

  bool replied() const;

 private:
  // The argument's place in the arguments; none for an absent optional one.
  Result<std::optional<json::Source>> find_arg(std::string_view key, bool optional) const;
  std::string wrap_arg_error(std::string_view key, const std::string& reason) const;
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::string state_missing(std::type_index type) const;
  void spawn_blocking(std::function<void()> job);
  // Inside the job that `on_blocking_pool_later` runs: the call's reply, handed on.
  static LaterReply later_reply(std::shared_ptr<ReplySlot> slot);

  App* app_;
  std::string name_;
  InvokePayload payload_;
  CallOrigin origin_;
  std::shared_ptr<ReplySlot> slot_;
  std::optional<runtime::OrderedLane::Place> place_;
};

// ---- implementation of the templates ----

namespace detail {
void slot_ok(ReplySlot& slot, Json value);
void slot_fail(ReplySlot& slot, std::string error);
void slot_result(ReplySlot& slot, Result<Json> result);

template <class T>
void slot_reply(ReplySlot& slot, Result<T> result) {
  if (!result) {
    slot_fail(slot, std::move(result).error());
  } else if constexpr (std::is_void_v<T>) {
    slot_ok(slot, nullptr);
  } else {
    slot_ok(slot, to_reply_json(*std::move(result)));
  }
}

template <class F>
auto run_job(F& job, App& app) {
  if constexpr (std::is_invocable_v<F&, App&>) {
    return job(app);
  } else {
    return job();
  }
}

// A job's outcome as the value or the error sentence the call answers.
template <class R>
Result<Json> reply_json(R&& result) {
  using U = std::remove_cv_t<std::remove_reference_t<R>>;
  if constexpr (std::is_same_v<U, Json>) {
    return Json(std::forward<R>(result));
  } else {
    if (!result) return Failure(std::forward<R>(result).error());
    if constexpr (std::is_void_v<typename U::value_type>) {
      return Json(nullptr);
    } else {
      return to_reply_json(*std::forward<R>(result));
    }
  }
}
}  // namespace detail

template <class T>
void PendingReply::reply(Result<T> result) {
  if (slot_) detail::slot_reply(*slot_, std::move(result));
}

template <class T>
Result<T> CommandCall::arg(std::string_view key) const {
  auto found = find_arg(key, false);
  if (!found) return Failure(found.error());
  auto value = ArgReader<T>::read(**found);
  if (!value) return Failure(wrap_arg_error(key, value.error()));
  return value;
}

template <class T>
Result<std::optional<T>> CommandCall::optional_arg(std::string_view key) const {
  auto found = find_arg(key, true);
  if (!found) return Failure(found.error());
  if (!*found || (*found)->value().is_null()) return std::optional<T>();
  auto value = ArgReader<T>::read(**found);
  if (!value) return Failure(wrap_arg_error(key, value.error()));
  return std::optional<T>(*std::move(value));
}

template <class T>
Result<std::shared_ptr<T>> CommandCall::state() const {
  std::shared_ptr<void> found = find_state(std::type_index(typeid(T)));
  if (!found) return zdz::fail(state_missing(std::type_index(typeid(T))));
  return std::static_pointer_cast<T>(std::move(found));
}

template <class T>
Reply CommandCall::reply(Result<T> result) {
  detail::slot_reply(*slot_, std::move(result));
  return Reply();
}

template <class F>
Reply CommandCall::on_blocking_pool(F job) {
  auto shared_job = std::make_shared<F>(std::move(job));
  auto slot = slot_;
  App* app = app_;
  spawn_blocking([slot, app, shared_job] {
    // The reply is made here, so a reply that cannot be made still fails the task;
    // only its delivery waits for the calls of the lane before this one.
    auto reply = std::make_shared<Result<Json>>(detail::reply_json(detail::run_job(*shared_job, *app)));
    runtime::OrderedLane::answer_in_turn([slot, reply] { detail::slot_result(*slot, std::move(*reply)); });
  });
  return Reply();
}

template <class F>
Reply CommandCall::on_blocking_pool_later(F job) {
  auto shared_job = std::make_shared<F>(std::move(job));
  auto slot = slot_;
  App* app = app_;
  spawn_blocking([slot, app, shared_job] {
    LaterReply reply = later_reply(slot);
    try {
      (*shared_job)(*app, reply);
    } catch (...) {
      // In the call's turn, unless the work it handed on has answered already.
      reply.deliver(Failure(runtime::report_task_panic(reply.task())));
    }
  });
  return Reply();
}

template <class F>
void LaterReply::answer_with(F make) {
  Result<Json> reply = [&]() -> Result<Json> {
    try {
      return detail::reply_json(make());
    } catch (...) {
      return Failure(runtime::report_task_panic(task()));
    }
  }();
  deliver(std::move(reply));
}

}  // namespace zdz::desktop
