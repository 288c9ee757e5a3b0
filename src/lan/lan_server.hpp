#pragma once
// The LAN server: pages, the long-poll change feed and the relay of phone and host
// requests to the Producer window, on all IPv4 interfaces at one port.
//
// Anyone on the local network reaches it, so every request is untrusted: the access
// rule comes first, every size and wait is bounded, and nothing a peer does holds a
// thread. Long-polls and relays are held open without a thread; a revision bump only
// wakes the feed's thread, which answers the waiters, and one deadline thread expires
// waiters and relays.
//
// Threads: any thread for every function here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace zdz::lan {

inline constexpr std::string_view kLanRequestEvent = "cvt-lan-request";

// The label of the Producer window, which every relayed request goes to.
std::string_view main_window_target();

// Delivers the payload of a relayed request to the Producer; failures are the
// caller's to ignore.
using LanEmit = std::function<void(const Json& payload)>;

struct LanServerOptions {
  std::uint16_t port = 8787;
  // The host addresses the access rule admits besides 127.0.0.1.
  std::vector<std::string> addresses;
  LanEmit emit;
  // Where to listen: all IPv4 interfaces; tests keep to loopback.
  std::string listen_address = "0.0.0.0";
  int bind_attempts = 11;
  std::chrono::milliseconds bind_retry{20};
  std::chrono::milliseconds waiter_deadline{20'000};
  std::chrono::milliseconds relay_deadline{11'000};
  // A relay body that has not arrived whole by then is refused; the wait holds
  // nothing else up.
  std::chrono::milliseconds body_deadline{5'000};
};

inline constexpr std::size_t kMaxWaiters = 1024;
inline constexpr std::size_t kMaxPendingRelays = 512;
inline constexpr std::size_t kMaxRelayBody = 65'536;

class LanServerShared;

// Binds (retrying as the options say), then serves. Fails with "Cannot open Local
// Wi-Fi port {port}: {system text}" with nothing left running.
Result<std::shared_ptr<LanServerShared>> lan_http_start(LanServerOptions options);

// Stops the server: every open long-poll and relay is answered 503 "Local Wi-Fi
// stopped" before it returns. Idempotent.
void lan_server_stop(LanServerShared& server);

// The Producer's answer to relay `id`. An id that is unknown, expired, already
// answered or from another run is ignored. A status outside 200..599 cannot end an
// exchange and goes out as 500, with the Producer's data.
void answer_lan_request(LanServerShared& server, std::string_view id, std::uint64_t status, const Json& data);

class LanServerShared {
 public:
  struct Impl;
  explicit LanServerShared(std::unique_ptr<Impl> impl);
  ~LanServerShared();
  LanServerShared(const LanServerShared&) = delete;
  LanServerShared& operator=(const LanServerShared&) = delete;

  std::uint16_t port() const;
  bool running() const;
  std::uint64_t revision() const;
  // Adds one to the revision and wakes the feed's thread, which answers every waiter
  // soon after; the caller never waits for them.
  void bump_revision();
  const std::string& server_id() const;
  // How many long-polls wait now.
  std::size_t waiting() const;
  // For tests: poisons the pending lock as if a holder had failed.
  void poison_pending_lock();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The seven pages, by exact path.
struct LanPage {
  std::string_view path;
  std::string_view bytes;
};
const std::vector<LanPage>& lan_pages();

// The access rule: a peer of a local IPv4 range, a first Host that is one of
// `allowed_hosts` ("{address}:{port}"), and an Origin, when sent, of exactly
// "http://" + that Host.
bool lan_access_allowed(const http::Request& request, const std::set<std::string>& allowed_hosts);

// What the server makes of a request head, the access rule first.
enum class LanRoute { kRefused, kLongPoll, kPage, kRelay, kMethodUnavailable };
LanRoute route_lan_request(const http::Request& request, const std::set<std::string>& allowed_hosts);

// The content type of a path by the extension of its last segment.
std::string_view lan_content_type(std::string_view path);

// The value of the first "after=" in a target, up to the next "&": an unsigned 64-bit
// decimal with an optional leading "+"; 0 for anything else.
std::uint64_t parse_after(std::string_view target);

// Which page a GET target names after aliases, or empty when the path is refused
// (a "%", a "\" or a ".." segment).
std::string page_path_for(std::string_view target);

}  // namespace zdz::lan
