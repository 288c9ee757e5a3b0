#pragma once
// The application's one desktop transfer: the last prepared manifest, the running
// server and its session, and whether a preparation runs. A service state: the server
// stops when the application lets it go, at the latest.

#include <memory>
#include <optional>

#include "content/transfer_manifest.hpp"
#include "content/transfer_server.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"

namespace zdz::content {

class TransferState {
 public:
  TransferState() = default;
  ~TransferState();
  TransferState(const TransferState&) = delete;
  TransferState& operator=(const TransferState&) = delete;

  // A new server for the last manifest (a running one stopped first) and its answer.
  Result<Json> connect();
  Result<void> disconnect();
  Result<Json> status();
  // Marks a preparation as running; kTransferIsBusy while one runs or the server does.
  Result<void> begin_prepare();
  // Ends it, keeping `transfer` when given (a failed preparation keeps the last one).
  void end_prepare(std::shared_ptr<const PreparedTransfer> transfer);
  // Stops the server; the manifest stays. Even when the lock is poisoned.
  void stop();

  // For tests: as if a holder had thrown.
  void poison_for_test() { mutex_.poison(); }

 private:
  void stop_server_locked();

  PoisonableMutex mutex_;
  std::shared_ptr<const PreparedTransfer> transfer_;
  std::optional<http::Server> server_;
  std::shared_ptr<TransferSession> session_;
  bool preparing_ = false;
};

}  // namespace zdz::content
