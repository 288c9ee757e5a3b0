#pragma once
// The loopback server of the desktop transfer: the routes of docs/desktop-transfer.md
// over one prepared transfer and one connection code.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "content/transfer_manifest.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"

namespace zdz::content {

inline constexpr std::size_t kMaxStatusBytes = 64 * 1024;

// What the server's threads share with the commands: fixed for the server's life but
// the posted status, which has its own lock (taken alone, never with the state lock
// held by a server thread).
struct TransferSession {
  std::shared_ptr<const PreparedTransfer> transfer;
  std::string code;
  // Set once the listener is bound, before its address is handed out.
  std::atomic<std::uint16_t> port{0};

  Json status() const;
  void set_status(Json status);

 private:
  mutable Mutex status_mutex_;
  Json status_ ZDZ_GUARDED_BY(status_mutex_);
};

// Answers one request of the transfer routes (any server thread).
http::Response handle_transfer_request(TransferSession& session, const http::Request& request);

// Starts the server on 127.0.0.1 at a free port for `session` (its port is set here);
// the error is kTransferListenFailed with the system's text.
Result<http::Server> start_transfer_server(const std::shared_ptr<TransferSession>& session);

}  // namespace zdz::content
