/*
 * The window commands and helpers here manage at most one recorded show, kept with its server and
 * address list in one optional behind the state lock. Commands that change it or answer a phone
 * first pass producer_call, which gathers their inputs and checks the window, then work on the
 * optional under the lock. Those that change it copy a status out before unlocking, and that copy
 * is both emitted and returned. Phone requests travel the other way: the server emits them to the
 * Producer window, whose answer comes back through native_lan_reply.
 */
#include "lan/local_wifi.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "core/json_record.hpp"
#include "desktop/app.hpp"
#include "lan/lan_messages.hpp"

// Lock order: the state lock before the LAN server's pending lock. The status is
// emitted only after the state lock is released.

namespace zdz::lan {

namespace {

// The port stays empty when the caller sends none; native_lan_start fills in the default.
struct StartRequest {
  std::string session_id;
  std::optional<std::uint16_t> port;
  static Result<StartRequest> read_json(const json::Source& source) {
    StartRequest r;
    json::RecordReader reader(source, "StartRequest", {.form = json::Form::kObjectOrArray});
    reader.field("sessionId", r.session_id).optional("port", r.port);
    return reader.finish(r);
  }
};

// The status is held only to 16 bits here, so 700 passes this reader; answer_lan_request then
// sends it out as 500.
struct ReplyRequest {
  std::string id;
  std::uint16_t status = 0;
  Json data;
  static Result<ReplyRequest> read_json(const json::Source& source) {
    ReplyRequest r;
    json::RecordReader reader(source, "ReplyRequest", {.form = json::Form::kObjectOrArray});
    reader.field("id", r.id).field("status", r.status).field("data", r.data);
    return reader.finish(r);
  }
};

struct AddressRequest {
  std::string address;
  static Result<AddressRequest> read_json(const json::Source& source) {
    AddressRequest r;
    json::RecordReader reader(source, "AddressRequest", {.form = json::Form::kObjectOrArray});
    reader.field("address", r.address);
    return reader.finish(r);
  }
};

// The caller holds the state lock, since this reads the guarded optional. A recorded show whose
// server has stopped still gives its session, port and addresses with running false, so a session
// id alone does not mean that phones are being served.
LocalWifiStatus status_of(const std::optional<LocalWifiShow>& show) {
  LocalWifiStatus status;
  if (!show) return status;
  status.running = show->server && show->server->running();
  status.session_id = show->session_id;
  if (show->server) status.port = show->server->port();
  status.addresses = show->addresses;
  return status;
}

// Stands for a command without a `request` argument; producer_call then skips the lookup, so that
// step cannot fail.
struct NoRequest {};

template <class Request>
struct ProducerCall {
  Request request;
  // Shared ownership keeps the state alive while the command holds references into it.
  std::shared_ptr<LocalWifiState> state;
};

// The calling window, the `request` argument of commands that take one and the service
// state, in that order; then the caller test. The first failure is the reply.
template <class Request>
Result<ProducerCall<Request>> producer_call(desktop::CommandCall& call) {
  // The label is read first but compared last, so another window that sends a malformed request is
  // told about the request, not about the window.
  auto label = call.window_label();
  if (!label) return fail(std::move(label).error());
  ProducerCall<Request> out;
  if constexpr (!std::is_same_v<Request, NoRequest>) {
    auto request = call.arg<Request>("request");
    if (!request) return fail(std::move(request).error());
    out.request = std::move(*request);
  }
  auto state = call.state<LocalWifiState>();
  if (!state) return fail(std::move(state).error());
  out.state = std::move(*state);
  if (*label != main_window_target()) return fail(std::string(kUseMainWindow));
  return out;
}

}  // namespace

// The friend through which the free functions here reach the private members. show() hands out the
// guarded optional without locking, so a PoisonGuard on mutex() must be held for as long as the
// reference is used.
struct LocalWifiAccess {
  static PoisonableMutex& mutex(LocalWifiState& s) { return s.mutex_; }
  static std::optional<LocalWifiShow>& show(LocalWifiState& s) { return s.show_; }
  static const LocalWifiEnv& env(LocalWifiState& s) { return s.env_; }
};

LocalWifiState::~LocalWifiState() {
  // The server's threads reach the application; they end before it does.
  PoisonGuard guard(mutex_);
  // Poisoning is not tested here, so the server is stopped even after an earlier holder of the
  // lock failed.
  if (show_ && show_->server) lan_server_stop(*show_->server);
  show_.reset();
}

void LocalWifiState::bump_revision() {
  PoisonGuard guard(mutex_);
  if (guard.poisoned() || !show_ || !show_->server) return;
  show_->server->bump_revision();
}

std::shared_ptr<LanServerShared> LocalWifiState::server_for_tests() {
  PoisonGuard guard(mutex_);
  return show_ ? show_->server : nullptr;
}

// An absent session or port is written as null rather than left out, so a reader finds the same
// four keys in every status.
Json LocalWifiStatus::to_json() const {
  Json out = Json::object();
  out["running"] = running;
  out["sessionId"] = session_id ? Json(*session_id) : Json(nullptr);
  out["port"] = port ? Json(*port) : Json(nullptr);
  out["addresses"] = addresses;
  return out;
}

Json stopped_local_wifi_status() { return LocalWifiStatus{}.to_json(); }

LocalWifiStatus local_wifi_status(LocalWifiState& state) {
  PoisonGuard guard(LocalWifiAccess::mutex(state));
  return status_of(LocalWifiAccess::show(state));
}

Result<void> emit_local_wifi_status(desktop::App& app, const LocalWifiStatus& status) {
  return app.emit(kLocalWifiStatusEvent, status.to_json());
}

void stop_local_wifi(desktop::App& app) {
  auto state = app.state<LocalWifiState>();
  if (!state) return;
  std::optional<LocalWifiShow> taken;
  // The guard ends with this if statement. That matters because local_wifi_status below takes the
  // same lock.
  if (PoisonGuard guard(LocalWifiAccess::mutex(*state)); !guard.poisoned()) {
    taken = std::exchange(LocalWifiAccess::show(*state), std::nullopt);
    // Stopping under the lock makes a start on another thread wait until the old server's stop has
    // returned.
    if (taken && taken->server) lan_server_stop(*taken->server);
  }
  taken.reset();
  (void)emit_local_wifi_status(app, local_wifi_status(*state));
}

void bump_local_wifi_revision(desktop::App& app) {
  if (auto state = app.state<LocalWifiState>()) state->bump_revision();
}

// The running test, the bind and the recording share one hold of the lock, so two starts cannot
// both pass the test. Every failure returns before `show` is assigned, which leaves an earlier
// record as it was.
desktop::Reply native_lan_start(desktop::CommandCall& call) {
  auto producer = producer_call<StartRequest>(call);
  if (!producer) return call.fail(std::move(producer).error());
  const auto* request = &producer->request;
  if (request->session_id.empty()) return call.fail(std::string(kChooseShowFirst));
  auto& state = *producer->state;
  desktop::App& app = call.app();
  LocalWifiStatus status;
  {
    PoisonGuard guard(LocalWifiAccess::mutex(state));
    if (guard.poisoned()) return call.fail(std::string(kLockFailed));
    auto& show = LocalWifiAccess::show(state);
    if (show && show->server && show->server->running()) return call.fail(std::string(kStopCurrentShowFirst));
    auto addresses = LocalWifiAccess::env(state).discover();
    if (addresses.empty()) return call.fail(std::string(kNoRouterAddress));
    LanServerOptions options;
    // Only an absent port becomes 8787; an explicit 0 is passed on as given.
    options.port = request->port.value_or(kDefaultPort);
    // A copy, because the original moves into the record below. Reordering the record later
    // therefore does not reach the server's list.
    options.addresses = addresses;
    options.listen_address = LocalWifiAccess::env(state).listen_address;
    // The callback refers to the App without owning it, so the server has to stop before the App
    // ends. A failed delivery is dropped, and that relay is left to its deadline.
    options.emit = [&app](const Json& payload) {
      (void)app.emit_to(main_window_target(), kLanRequestEvent, payload);
    };
    auto server = lan_http_start(std::move(options));
    if (!server) return call.fail(server.error());
    // A record can remain whose server no longer runs. Stopping it again does no harm, as the stop
    // is idempotent, and it happens only once the new server is up.
    if (show && show->server) lan_server_stop(*show->server);
    show = LocalWifiShow{request->session_id, std::move(addresses), std::move(*server)};
    // Taken under the lock, so the reply describes this start even if another command changes the
    // show right after.
    status = status_of(show);
  }
  (void)emit_local_wifi_status(app, status);
  return call.ok(status.to_json());
}

// Stopping with nothing recorded also succeeds and still emits. The optional is emptied before
// status_of reads it, so the result is the empty status either way.
desktop::Reply native_lan_stop(desktop::CommandCall& call) {
  auto producer = producer_call<NoRequest>(call);
  if (!producer) return call.fail(std::move(producer).error());
  auto& state = *producer->state;
  LocalWifiStatus status;
  {
    PoisonGuard guard(LocalWifiAccess::mutex(state));
    if (guard.poisoned()) return call.fail(std::string(kLockFailed));
    auto taken = std::exchange(LocalWifiAccess::show(state), std::nullopt);
    if (taken && taken->server) lan_server_stop(*taken->server);
    status = status_of(LocalWifiAccess::show(state));
  }
  (void)emit_local_wifi_status(call.app(), status);
  return call.ok(status.to_json());
}

// Makes no window test, unlike the other commands, and still answers when the lock is poisoned.
desktop::Reply native_lan_status(desktop::CommandCall& call) {
  auto state = call.state<LocalWifiState>();
  if (!state) return call.fail(state.error());
  return call.ok(local_wifi_status(**state).to_json());
}

// Replies null whether or not a show is recorded or the id is still pending, so the Producer
// cannot tell a late answer from a delivered one.
desktop::Reply native_lan_reply(desktop::CommandCall& call) {
  auto producer = producer_call<ReplyRequest>(call);
  if (!producer) return call.fail(std::move(producer).error());
  const auto* request = &producer->request;
  auto& state = *producer->state;
  PoisonGuard guard(LocalWifiAccess::mutex(state));
  if (guard.poisoned()) return call.fail(std::string(kLockFailed));
  auto& show = LocalWifiAccess::show(state);
  if (show && show->server) answer_lan_request(*show->server, request->id, request->status, request->data);
  return call.ok(nullptr);
}

// Puts the chosen address first by trading places with the current first, not by shifting the
// list: choosing C from A, B, C gives C, B, A. Choosing the first again changes nothing but still
// emits. An address outside the list is refused, so the set itself stays the same.
desktop::Reply native_lan_select_address(desktop::CommandCall& call) {
  auto producer = producer_call<AddressRequest>(call);
  if (!producer) return call.fail(std::move(producer).error());
  const auto* request = &producer->request;
  auto& state = *producer->state;
  LocalWifiStatus status;
  {
    PoisonGuard guard(LocalWifiAccess::mutex(state));
    if (guard.poisoned()) return call.fail(std::string(kLockFailed));
    auto& show = LocalWifiAccess::show(state);
    if (!show) return call.fail(std::string(kLocalWifiStopped));
    auto& list = show->addresses;
    auto found = std::find(list.begin(), list.end(), request->address);
    if (found == list.end()) return call.fail(std::string(kChooseAvailableAddress));
    std::iter_swap(list.begin(), found);
    status = status_of(show);
  }
  (void)emit_local_wifi_status(call.app(), status);
  return call.ok(status.to_json());
}

}  // namespace zdz::lan
