#pragma once
// nginx serving a folder on loopback, started by a bench as the figure to compare a
// server of ours with. `skip` tells why it is not there (not installed, did not start).

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "support/files.hpp"
#include "support/spawn.hpp"

namespace zdz::bench {

inline bool can_connect(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// What a bench needs of nginx beyond a folder served as it is.
struct NginxSetup {
  // Module files of /usr/lib/nginx/modules loaded first; a missing one is a skip.
  std::vector<std::string> modules;
  int connections = 64;
  // The server block after its listen line; empty: the folder as its root.
  std::string server_body;
};

class Nginx {
 public:
  // Serves `www` at 127.0.0.1:`port`; its own files go to `scratch`. `types` is the
  // body of nginx's types block ("text/html html; ...").
  Nginx(const std::filesystem::path& scratch, const std::filesystem::path& www, std::uint16_t port,
        const std::string& types, const NginxSetup& setup = {}) {
    std::string loads;
    for (const auto& module : setup.modules) {
      const std::string file = "/usr/lib/nginx/modules/" + module;
      if (::access(file.c_str(), R_OK) != 0) {
        skip = "the nginx module " + module + " is not installed";
        return;
      }
      loads += "load_module " + file + ";\n";
    }
    const std::string body = setup.server_body.empty() ? "root " + www.string() + ";" : setup.server_body;
    const char* found = nullptr;
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
      if (::access(candidate, X_OK) == 0) found = candidate;
    }
    if (found == nullptr) {
      skip = "nginx is not installed";
      return;
    }
    const std::string conf = fmt::format(
        "{}{}worker_processes 1; worker_rlimit_nofile {}; pid {}/nginx.pid; error_log {}/error.log;\n"
        "daemon off; events {{ worker_connections {}; }}\n"
        "http {{ access_log off; sendfile on; keepalive_requests 100000;\n"
        "  types {{ {} }}\n"
        "  server {{ listen 127.0.0.1:{}; {} }} }}\n",
        loads, ::geteuid() == 0 ? "user root; " : "", setup.connections * 2 + 64, scratch.string(),
        scratch.string(), setup.connections, types, port, body);
    test_support::put(scratch / "nginx.conf", conf);
    const std::string prefix = scratch.string() + "/";
    const std::string conf_path = (scratch / "nginx.conf").string();
    pid_ = test_support::spawn({found, "-p", prefix, "-c", conf_path});
    if (pid_ < 0) {
      skip = "nginx could not be started";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!can_connect(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!can_connect(port)) skip = "nginx did not start listening";
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string skip;

 private:
  pid_t pid_ = -1;
};

}  // namespace zdz::bench
