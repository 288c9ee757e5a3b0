/*
 * Carries one page call from its arguments to its single reply. CommandCall takes the request
 * apart, looks arguments up in the payload and answers through a shared ReplySlot. PendingReply,
 * LaterReply and the failure receivers hold the same slot, so an answer from another thread meets
 * the same once-only flag. Replies made through slot_ok, slot_fail or slot_result report a second
 * answer, while a late failure text is dropped silently. A LaterReply puts a turn in an ordered
 * lane between the answer and the slot.
 */
#include "desktop/command_call.hpp"

#include <fmt/format.h>

#include <atomic>

#include "core/panic.hpp"
#include "core/text.hpp"
#include "desktop/app.hpp"
#include "desktop/origin.hpp"

namespace zdz::desktop {

// The one reply of a call, shared by the call, its tasks and their failure receivers;
// whoever answers first wins. The last owner answers the no-reply sentence when
// nobody did.
class ReplySlot {
 public:
  ReplySlot(std::string command, Responder responder)
      : command_(std::move(command)), responder_(std::move(responder)) {}
  ~ReplySlot() { answer_unreplied(); }

  // The no-reply sentence, unless the call was answered already.
  void answer_unreplied() {
    if (!answered_.load())
      (void)answer(
          InvokeReply{false, Json(fmt::format(messages::kNoReply, text::bounded_for_sentence(command_)))});
  }

  // False when the call was answered already.
  bool answer(InvokeReply reply) {
    // Of two threads answering together, one turns false into true; the other finds true and its
    // reply is dropped. The flag is set before delivery, so an answer made from inside the
    // responder is refused too.
    bool expected = false;
    if (!answered_.compare_exchange_strong(expected, true)) return false;
    deliver(std::move(reply));
    return true;
  }
  bool answered() const { return answered_.load(); }
  const std::string& command() const { return command_; }

 private:
  void deliver(InvokeReply reply) {
    // A request without a responder still counts as answered.
    if (!responder_) return;
    try {
      responder_(std::move(reply));
    } catch (...) {
      // The destructor can reach this call, and an exception leaving a destructor would end the
      // program.
      report_panic(panic_info_from_current_exception());
    }
  }

  std::string command_;
  Responder responder_;
  std::atomic<bool> answered_{false};
};

namespace detail {

namespace {
void answer_or_report(ReplySlot& slot, InvokeReply reply) {
  if (!slot.answer(std::move(reply))) {
    // A second answer is a fault of the command; the page keeps the first.
    PanicInfo info;
    info.message = fmt::format("command {} replied more than once", slot.command());
    report_panic(info);
  }
}
}  // namespace

void slot_ok(ReplySlot& slot, Json value) { answer_or_report(slot, InvokeReply{true, std::move(value)}); }
void slot_fail(ReplySlot& slot, std::string error) {
  answer_or_report(slot, InvokeReply{false, Json(std::move(error))});
}
void slot_result(ReplySlot& slot, Result<Json> result) {
  if (result) {
    slot_ok(slot, std::move(*result));
  } else {
    slot_fail(slot, std::move(result.error()));
  }
}

}  // namespace detail

std::optional<std::string> RawBody::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equals_ascii_case_insensitive(key, name)) return value;
  }
  return std::nullopt;
}

// Shared by the copies of one LaterReply. `used` says that an answer was handed to the turn, which
// can be before the slot has it.
struct LaterReply::State {
  std::shared_ptr<ReplySlot> slot;
  runtime::OrderedLane::LaterAnswer turn;
  runtime::TaskId task = 0;
  std::atomic<bool> used{false};

  State(std::shared_ptr<ReplySlot> s, runtime::OrderedLane::LaterAnswer t, runtime::TaskId id)
      : slot(std::move(s)), turn(std::move(t)), task(id) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // The lambda holds its own reference to the slot, since this State may be gone when the turn
    // comes.
    if (!used.load()) turn.answer([slot = slot] { slot->answer_unreplied(); });
  }
};

void LaterReply::deliver(Result<Json> reply) {
  if (!state_) return;
  if (state_->used.exchange(true)) {
    // Out of turn: the slot drops it and reports the second answer.
    detail::slot_result(*state_->slot, std::move(reply));
    return;
  }
  // Captures of a non-mutable lambda are const; behind a shared_ptr the reply can still be moved
  // out instead of copied.
  auto shared = std::make_shared<Result<Json>>(std::move(reply));
  state_->turn.answer([slot = state_->slot, shared] { detail::slot_result(*slot, std::move(*shared)); });
}

runtime::TaskId LaterReply::task() const { return state_ ? state_->task : 0; }

// Must be called inside the running job, because it picks up the id of the current task for later
// failure texts.
LaterReply CommandCall::later_reply(std::shared_ptr<ReplySlot> slot) {
  return LaterReply(std::make_shared<LaterReply::State>(std::move(slot), runtime::OrderedLane::answer_later(),
                                                        runtime::current_task_id()));
}

// Both parts are needed: a frame inside a page does not count, even when `page_url` is the
// program's own.
bool CallOrigin::is_program_page() const { return top_frame && is_app_page_url(page_url); }

void PendingReply::ok(Json value) {
  if (slot_) detail::slot_ok(*slot_, std::move(value));
}

void PendingReply::fail(std::string error) {
  if (slot_) detail::slot_fail(*slot_, std::move(error));
}

// `slot_` is built from `name_`, not from the moved-out `request.command`, so `name_` has to stay
// declared before `slot_`.
CommandCall::CommandCall(App& app, InvokeRequest request)
    : app_(&app),
      name_(std::move(request.command)),
      payload_(std::move(request.payload)),
      origin_(std::move(request.origin)),
      slot_(std::make_shared<ReplySlot>(name_, std::move(request.responder))) {}

CommandCall::~CommandCall() = default;

Result<Window> CommandCall::window() const {
  if (!origin_.is_window_webview) return zdz::fail(std::string(messages::kNotWindowWebview));
  return Window(*app_, origin_.window_label);
}

Result<std::string> CommandCall::window_label() const {
  if (!origin_.is_window_webview) return zdz::fail(std::string(messages::kNotWindowWebview));
  return origin_.window_label;
}

std::string CommandCall::wrap_arg_error(std::string_view key, const std::string& reason) const {
  return fmt::format(messages::kInvalidArgs, key, name_, reason);
}

Result<std::optional<json::Source>> CommandCall::find_arg(std::string_view key, bool optional) const {
  // Raw bytes have no keys, so even an optional argument fails here instead of reading as none.
  if (std::holds_alternative<RawBody>(payload_)) {
    return zdz::fail(wrap_arg_error(key, fmt::format(messages::kBytesPayload, name_, key)));
  }
  // The Source points into the payload, which outlives the argument's reading.
  json::Source args(std::get<json::ParsedWithDuplicates>(payload_));
  if (auto member = args.member(key)) return member;
  // An empty optional in a successful result tells `optional_arg` that the key is absent; a null
  // value is found and checked there.
  if (optional) return std::optional<json::Source>();
  return zdz::fail(wrap_arg_error(key, fmt::format(messages::kMissingKey, name_, key)));
}

std::shared_ptr<void> CommandCall::find_state(std::type_index type) const {
  return app_->state_by_type(type);
}

std::string CommandCall::state_missing(std::type_index type) const { return App::missing_state_text(type); }

void CommandCall::spawn_blocking(std::function<void()> job) {
  if (place_) {
    // The place is taken out of the call first, so it serves one job; a second job of the same
    // call would go straight to the pool.
    auto place = std::move(*place_);
    place_.reset();
    place.run(app_->runtime(), std::move(job), failure_responder());
    return;
  }
  app_->runtime().spawn_blocking(std::move(job), failure_responder());
}

Reply CommandCall::ok(Json value) {
  detail::slot_ok(*slot_, std::move(value));
  return Reply();
}

Reply CommandCall::fail(std::string error) {
  detail::slot_fail(*slot_, std::move(error));
  return Reply();
}

std::pair<PendingReply, Reply> CommandCall::defer() { return {PendingReply(slot_), Reply()}; }

std::function<void(std::string)> CommandCall::failure_responder() const {
  // A failure after an answer changes nothing.
  return [slot = slot_](std::string text) { slot->answer(InvokeReply{false, Json(std::move(text))}); };
}

// A moved-from call has no slot and reads as not replied.
bool CommandCall::replied() const { return slot_ && slot_->answered(); }

}  // namespace zdz::desktop
