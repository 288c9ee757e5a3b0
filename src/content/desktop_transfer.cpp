// The desktop transfer's commands and their state.
//
// Lock order: the transfer state lock, then (inside the server's stop) the server's
// own; the server's threads take only the session's status lock, never the state lock,
// so stopping the server while holding the state lock cannot wait on itself.

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "content/content.hpp"
#include "content/content_internal.hpp"
#include "content/content_records.hpp"
#include "content/messages.hpp"
#include "content/transfer_manifest.hpp"
#include "content/transfer_server.hpp"
#include "content/transfer_state.hpp"
#include "core/crypto.hpp"
#include "core/sync.hpp"
#include "desktop/app.hpp"

namespace zdz::content {

// Teardown goes ahead without asking whether the lock is poisoned, unlike the commands, which
// refuse then.
TransferState::~TransferState() {
  PoisonGuard guard(mutex_);
  stop_server_locked();
}

// The caller holds `mutex_`. The server is stopped before it is destroyed, and the session goes
// even when no server ran, so `status()` answers "disconnected" afterwards.
void TransferState::stop_server_locked() {
  if (server_) {
    server_->stop();
    server_.reset();
  }
  session_.reset();
}

// Needs a finished preparation. Each call replaces the running server, so the code handed out by
// an earlier connect belongs to a session that is gone.
Result<Json> TransferState::connect() {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(std::string(kTransferBusy));
  if (!transfer_) return fail(std::string(kScanBeforeConnecting));
  stop_server_locked();
  auto session = std::make_shared<TransferSession>();
  // The session holds its own share of the manifest, so a later `end_prepare` can swap `transfer_`
  // without changing what this session refers to.
  session->transfer = transfer_;
  // 32 random bytes become 64 hexadecimal characters, new for each connection.
  session->code = crypto::to_hex(crypto::random_bytes(32));
  auto server = start_transfer_server(session);
  // The old server is already down here, so a failed start leaves the state disconnected, with the
  // manifest kept for another try.
  if (!server) return fail(server.error());
  const std::uint16_t port = session->port;
  Json answer = {{"state", "waiting"},
                 {"message", std::string(kConnectWaiting)},
                 {"port", port},
                 {"code", session->code},
                 {"url", fmt::format("http://127.0.0.1:{}/", port)}};
  session->set_status(answer);
  // Server and session are stored only once the start has succeeded, so neither is ever set for a
  // server that did not start.
  server_.emplace(std::move(*server));
  session_ = std::move(session);
  return answer;
}

// Succeeds when nothing is running too. `transfer_` stays, so a new connect needs no new
// preparation.
Result<void> TransferState::disconnect() {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(std::string(kTransferBusy));
  stop_server_locked();
  return {};
}

Result<Json> TransferState::status() {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(std::string(kTransferBusy));
  if (!session_) return Json{{"state", "disconnected"}};
  // Reads the session's status with the state lock held, which follows the order given at the top.
  return session_->status();
}

Result<void> TransferState::begin_prepare() {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return fail(std::string(kTransferBusy));
  // Refused while another preparation runs or a server is up. After a success the caller must
  // reach `end_prepare` on every path, failures included, or each later preparation is refused as
  // busy.
  if (preparing_ || server_) return fail(std::string(kTransferIsBusy));
  preparing_ = true;
  return {};
}

// A null `transfer` means the preparation gave nothing: the busy mark is cleared and the earlier
// manifest, if there is one, stays usable.
void TransferState::end_prepare(std::shared_ptr<const PreparedTransfer> transfer) {
  PoisonGuard guard(mutex_);
  preparing_ = false;
  if (transfer) transfer_ = std::move(transfer);
}

void TransferState::stop() {
  PoisonGuard guard(mutex_);
  stop_server_locked();
}

void manage_content_states(desktop::AppBuilder& builder) {
  builder.manage(std::make_shared<ReleaseInstallState>());
  builder.manage(std::make_shared<TransferState>());
}

void stop_desktop_transfer(desktop::App& app) {
  // An application without this state has no server to stop, so its absence is not an error.
  if (auto state = app.state<TransferState>()) state->stop();
}

desktop::Reply native_transfer_connect(desktop::CommandCall& call) {
  auto state = call.state<TransferState>();
  if (!state) return call.fail(state.error());
  return call.reply((*state)->connect());
}

desktop::Reply native_transfer_disconnect(desktop::CommandCall& call) {
  auto state = call.state<TransferState>();
  if (!state) return call.fail(state.error());
  return call.reply((*state)->disconnect());
}

desktop::Reply native_transfer_status(desktop::CommandCall& call) {
  auto state = call.state<TransferState>();
  if (!state) return call.fail(state.error());
  return call.reply((*state)->status());
}

}  // namespace zdz::content
