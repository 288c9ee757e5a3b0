#pragma once
// One running process per user and identifier. The first process takes an exclusive
// lock on `<folder>/<identifier>.lock` (flock on its own descriptor, released when the
// process ends however it ends) and listens on the Unix socket
// `<folder>/<identifier>.sock`; a later process finds the lock taken, connects, hands
// over its arguments and working folder, and ends with code 0.
//
// A socket file left by a process that died is stale: whoever holds the lock replaces
// it. The socket is readable and writable by its user only, and the server accepts
// only connections from processes of the same user.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"

namespace zdz::desktop {

struct HandOver {
  std::vector<std::string> args;
  std::string working_folder;
  bool operator==(const HandOver&) const = default;
};

class SingleInstanceServer {
 public:
  // Stops listening, joins its thread, removes the socket and releases the lock.
  ~SingleInstanceServer();
  const std::filesystem::path& socket_path() const;

  struct Impl;
  explicit SingleInstanceServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct SingleInstanceClaim {
  // This process is the running one: the server serves later launches.
  std::unique_ptr<SingleInstanceServer> server;
  // Another process runs; our arguments went to it (unless `problem` says otherwise).
  bool handed_over = false;
  std::optional<std::string> problem;
};

// Claims `name` in `folder` (created when missing, for the user alone). The first
// process's `on_handover` runs on the server's own thread once per later launch.
// Fails with a sentence when the folder, the lock or the socket cannot be set up.
Result<SingleInstanceClaim> claim_single_instance(const std::filesystem::path& folder, std::string_view name,
                                                  const HandOver& mine,
                                                  std::function<void(HandOver)> on_handover,
                                                  files::FileOps& ops = files::real_file_ops());

// $XDG_RUNTIME_DIR when set and usable, else the local application-data folder of
// the identifier.
Result<std::filesystem::path> default_single_instance_folder(std::string_view identifier);

}  // namespace zdz::desktop
