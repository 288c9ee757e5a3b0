/*
 * Drives a running LAN server over loopback sockets with hand-written HTTP requests. Each test
 * builds a Lan, which starts a server on a free port and stops it on destruction. A posted body
 * leaves the server through the emit callback into Relayed, where the test waits for it;
 * answer_lan_request then sends the answer back to the phone's still open connection. Long polls
 * take another path: they are held until the revision moves past the one they name, a deadline
 * passes or the server stops, and the tests watch the waiting count to know when they are held.
 */
#include "lan/lan_server.hpp"
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "core_http/http_fixture.hpp"
#include "lan/lan_messages.hpp"

namespace zdz::lan {
namespace {

using http::testing::RawConnection;
using namespace std::chrono_literals;

// Only the Host header carries this address; the sockets themselves connect to the loopback
// listener, so no such interface has to exist on the test machine.
constexpr const char* kShowAddress = "192.168.1.20";

// What the Producer would receive.
class Relayed {
 public:
  // Called from the emit callback while the test thread may be blocked in wait_for, so the list is
  // only touched under the mutex.
  void add(const Json& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    payloads_.push_back(payload);
    changed_.notify_all();
  }
  // Waits up to ten seconds for at least count payloads and returns the one at that place in
  // arrival order. Counting starts at 1, because the index is count - 1. A timeout gives a null
  // Json, which the callers' is_object checks turn into a failure.
  Json wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return payloads_.size() >= count; })) return nullptr;
    return payloads_[count - 1];
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_.size();
  }
  // Returns a copy made under the lock, so the caller can walk it without holding up later
  // payloads.
  std::vector<Json> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> payloads_;
};

struct Lan {
  // Port, listen address, address list and emit are overwritten whatever the caller passes; the
  // other options, such as the deadlines, keep the caller's values.
  explicit Lan(LanServerOptions options = {}) {
    // Port 0 lets the system pick a free one, so two servers can run side by side; port() gives
    // the chosen number.
    options.port = 0;
    options.listen_address = "127.0.0.1";
    options.addresses = {kShowAddress, "10.0.0.5"};
    // The callback holds its own shared pointer, so the payload list lives as long as the callback
    // does. The member's initialiser runs before the constructor body, so the pointer is already
    // set here.
    options.emit = [r = relayed](const Json& payload) { r->add(payload); };
    auto started = lan_http_start(std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    server = *started;
  }
  // Also runs after a test has stopped the server itself, so a second stop has to be harmless.
  ~Lan() { lan_server_stop(*server); }
  std::uint16_t port() const { return server->port(); }
  std::string host() const { return std::string(kShowAddress) + ":" + std::to_string(port()); }

  std::shared_ptr<Relayed> relayed = std::make_shared<Relayed>();
  std::shared_ptr<LanServerShared> server;
};

// Each line in extra must bring its own line ending, as in "Origin: null\r\n"; the last line break
// of the format then closes the header block.
std::string get(std::string_view target, std::string_view host, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target, host, extra);
}

// The length is counted from the body, so the request is well formed; tests that need a missing or
// false length write the request out by hand.
std::string post(std::string_view target, std::string_view host, std::string_view body,
                 std::string_view type = "application/json") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                     target, host, type, body.size(), body);
}

// Opens a fresh connection for each request, so no answer depends on what an earlier request left
// behind.
auto ask(std::uint16_t port, const std::string& request) {
  RawConnection connection(port);
  connection.send(request);
  return connection.read_response();
}

// The doubled braces are fmt's escape for single ones. The text goes in unescaped, so it must hold
// nothing that JSON would escape.
std::string error_body(std::string_view text) { return fmt::format("{{\"error\":\"{}\"}}", text); }

// Holds for refusals as well as pages. The Content-Type is only required to be present here,
// because its value differs between answers.
void expect_four_headers(const http::testing::bhttp::response<http::testing::bhttp::string_body>& response) {
  EXPECT_EQ(response["Cache-Control"], "no-store");
  EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(response["Referrer-Policy"], "no-referrer");
  EXPECT_FALSE(response["Content-Type"].empty());
}

TEST(LanServer, AccessRuleComesFirst) {
  Lan lan;
  const std::string host = lan.host();
  const std::string loop = "127.0.0.1:" + std::to_string(lan.port());
  const struct {
    std::string request;
    unsigned status;
  } cases[] = {
      {get("/", host), 200},
      {get("/", "10.0.0.5:" + std::to_string(lan.port())), 200},  // not selected, still discovered
      {get("/", loop), 200},
      {get("/", "localhost:" + std::to_string(lan.port())), 403},
      {get("/", std::string(kShowAddress)), 403},
      {get("/", host + " "), 200},  // the parser trims optional white space
      {"GET / HTTP/1.1\r\n\r\n", 403},
      {get("/", host, "Origin: http://" + host + "\r\n"), 200},
      {get("/", host, "Origin: https://" + host + "\r\n"), 403},
      {get("/", host, "Origin: http://192.168.1.20\r\n"), 403},
      {get("/", host, "Origin: null\r\n"), 403},
      // A refused peer's PUT is refused by the access rule, not the router.
      {fmt::format("PUT /api/host HTTP/1.1\r\nHost: evil:1\r\nContent-Length: 0\r\n\r\n"), 403},
  };
  for (const auto& c : cases) {
    // The connection is made the same way for every row, so a different status can only come from
    // the request text.
    const auto response = ask(lan.port(), c.request);
    EXPECT_EQ(response.result_int(), c.status) << c.request;
    expect_four_headers(response);
    if (c.status == 403) {
      EXPECT_EQ(response.body(), error_body(kErrLocalOnly));
    }
  }
}

// The rows mark where matching is exact. "/play/ABCD" is a page but "/play" is not, and a query is
// ignored on "/host.html" while "/api/host?x=1" no longer matches the relay route and gets 405.
// Encoded slashes, dot segments and backslashes end in 404 even where the rest names an existing
// script.
TEST(LanServer, RoutesPagesAndRefusesOtherMethods) {
  Lan lan;
  const std::string host = lan.host();
  const struct {
    std::string request;
    unsigned status;
    std::string type;
  } cases[] = {
      {get("/", host), 200, "text/html; charset=utf-8"},
      {get("/play/ABCD", host), 200, "text/html; charset=utf-8"},
      {get("/live", host), 200, "text/html; charset=utf-8"},
      {get("/buzzer?x=1", host), 200, "text/html; charset=utf-8"},
      {get("/host", host), 200, "text/html; charset=utf-8"},
      {get("/host.html?x=1", host), 200, "text/html; charset=utf-8"},
      {get("/player.js", host), 200, "text/javascript; charset=utf-8"},
      {get("/host.css", host), 200, "text/css; charset=utf-8"},
      {get("/hostCore.js", host), 200, "text/javascript; charset=utf-8"},
      {get("/play", host), 404, "application/json"},
      {get("/events", host), 404, "application/json"},
      {get("/a%2fplayer.js", host), 404, "application/json"},
      {get("/a/../player.js", host), 404, "application/json"},
      {get("/..", host), 404, "application/json"},
      {get("/a\\player.js", host), 404, "application/json"},
      {get("/missing.png", host), 404, "application/json"},
      {fmt::format("HEAD / HTTP/1.1\r\nHost: {}\r\n\r\n", host), 405, "application/json"},
      {fmt::format("OPTIONS / HTTP/1.1\r\nHost: {}\r\n\r\n", host), 405, "application/json"},
      {post("/api/host?x=1", host, "{}"), 405, "application/json"},
      {post("/other", host, "{}"), 405, "application/json"},
      {fmt::format("PUT /api/host HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\n\r\n", host), 405,
       "application/json"},
  };
  for (const auto& c : cases) {
    RawConnection connection(lan.port());
    connection.send(c.request);
    // A HEAD answer has no body even if its headers state a length, so an ordinary read could wait
    // for bytes that never come.
    const auto response =
        c.request.rfind("HEAD", 0) == 0 ? connection.read_head_response() : connection.read_response();
    EXPECT_EQ(response.result_int(), c.status) << c.request;
    EXPECT_EQ(response["Content-Type"], c.type) << c.request;
    expect_four_headers(response);
    if (c.status == 404) {
      EXPECT_EQ(response.body(), error_body(kErrFileUnavailable));
    }
    if (c.status == 405 && c.request.rfind("HEAD", 0) != 0) {
      EXPECT_EQ(response.body(), error_body(kErrMethod));
    }
  }
  // The table compares only status and type, which both HTML pages share; the titles prove that
  // each path serves its own page.
  const auto index = ask(lan.port(), get("/", host));
  EXPECT_NE(index.body().find("<title>Zideruduzu Local Player</title>"), std::string::npos);
  const auto host_page = ask(lan.port(), get("/host", host));
  EXPECT_NE(host_page.body().find("<title>Zideruduzu Host Controls</title>"), std::string::npos);
}

// Anything that is not a usable number counts as 0: missing, empty, letters, negative or too
// large. 18446744073709551615 is the largest 64-bit value and is kept, while one more gives 0. A
// leading plus is accepted, and of two `after` values the first wins, so "after=3&after=9" gives
// 3.
TEST(LanServer, PageHelpers) {
  const struct {
    const char* target;
    std::uint64_t after;
  } afters[] = {{"/events?after=5", 5},
                {"/events?x=1&after=+7&y", 7},
                {"/events?after=", 0},
                {"/events?after=abc", 0},
                {"/events?after=-1", 0},
                {"/events?after=18446744073709551615", UINT64_MAX},
                {"/events?after=18446744073709551616", 0},
                {"/events?x", 0},
                {"/events?after=3&after=9", 3}};
  for (const auto& c : afters) EXPECT_EQ(parse_after(c.target), c.after) << c.target;
  EXPECT_EQ(lan_content_type("/a/b.woff2"), "font/woff2");
  // The dot belongs to a folder, not to the last segment, so there is no extension. The next row
  // shows that extensions are matched by case.
  EXPECT_EQ(lan_content_type("/a.b/c"), "application/octet-stream");
  EXPECT_EQ(lan_content_type("/x.HTML"), "application/octet-stream");
  EXPECT_EQ(lan_content_type("/x.jpeg"), "image/jpeg");
  EXPECT_EQ(lan_pages().size(), 7u);
}

TEST(LanServer, LongPollAnswersAtOnceOnAChangeAndWakesOnABump) {
  Lan lan;
  const std::string host = lan.host();
  // A stale or unreadable `after` is answered at once with the current revision.
  for (const char* target : {"/events?after=0", "/events?after=x", "/events?"}) {
    const auto response = ask(lan.port(), get(target, host));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "{\"revision\":1}");
    expect_four_headers(response);
  }
  RawConnection waiting(lan.port());
  // A fresh server is at revision 1, so this poll already knows the newest one and has nothing to
  // be told yet.
  waiting.send(get("/events?after=1", host));
  // A page is still served while the poll waits.
  EXPECT_EQ(ask(lan.port(), get("/", host)).result_int(), 200u);
  // It does not matter whether the poll has been registered by now: one that arrives after the
  // bump names revision 1, finds 2 and gets the same answer at once.
  lan.server->bump_revision();
  const auto woken = waiting.read_response();
  EXPECT_EQ(woken.body(), "{\"revision\":2}");
}

TEST(LanServer, BumpsLeaveTheAnsweringToTheFeedAndEveryWaiterHearsTheNewest) {
  Lan lan;
  const std::string host = lan.host();
  constexpr std::size_t kPhones = 40;
  std::vector<std::unique_ptr<RawConnection>> phones;
  for (std::size_t i = 0; i < kPhones; ++i) {
    phones.push_back(std::make_unique<RawConnection>(lan.port()));
    phones.back()->send(get("/events?after=1", host));
  }
  // Waits up to ten seconds, 2000 times 5 ms, until the server holds every poll. Without it a bump
  // could come before some polls, which would then be answered on arrival and never test the
  // waking.
  for (int i = 0; i < 2000 && lan.server->waiting() < kPhones; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lan.server->waiting(), kPhones);
  // Three bumps in a row: each returns at once, and no waiter is left behind or told
  // an older revision than one it could already have seen.
  for (int i = 0; i < 3; ++i) lan.server->bump_revision();
  // From 1, three bumps give 4, and the count is complete as soon as the calls return, whether or
  // not any phone has been answered.
  EXPECT_EQ(lan.server->revision(), 4u);
  for (auto& phone : phones) {
    const auto woken = phone->read_response();
    EXPECT_EQ(woken.result_int(), 200u);
    const auto revision = json::parse(woken.body());
    ASSERT_TRUE(revision) << woken.body();
    // A waiter may be answered after the first, second or third bump, so 2, 3 and 4 are all right;
    // only the revision it already knew would be wrong.
    EXPECT_GE((*revision)["revision"].get<std::uint64_t>(), 2u);
  }
  EXPECT_EQ(lan.server->waiting(), 0u);
  // A poll that knows the newest revision waits for the next bump.
  RawConnection next(lan.port());
  next.send(get("/events?after=4", host));
  for (int i = 0; i < 2000 && lan.server->waiting() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lan.server->waiting(), 1u);
  lan.server->bump_revision();
  EXPECT_EQ(next.read_response().body(), "{\"revision\":5}");
}

// The phones fall into three groups of 40 by index modulo 3: 0 reads its answers and polls again,
// 1 stays connected but reads nothing until the end, and 2 is closed before the first bump.
TEST(LanServer, GoneAndUnreadPhonesHoldUpNoOtherWaiter) {
  Lan lan;
  const std::string host = lan.host();
  constexpr std::size_t kPhones = 120;
  std::vector<std::unique_ptr<RawConnection>> phones;
  for (std::size_t i = 0; i < kPhones; ++i) {
    phones.push_back(std::make_unique<RawConnection>(lan.port()));
    auto& socket = phones.back()->socket();
    // Every third phone reads nothing at all, with the smallest receive buffer.
    if (i % 3 == 1) socket.set_option(boost::asio::socket_base::receive_buffer_size(1));
    phones.back()->send(get("/events?after=1", host));
  }
  for (int i = 0; i < 2000 && lan.server->waiting() < kPhones; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lan.server->waiting(), kPhones);
  // Every third phone is gone before the change, half of them with a reset.
  for (std::size_t i = 2; i < kPhones; i += 3) {
    auto& socket = phones[i]->socket();
    // A linger time of zero makes close send a reset instead of an orderly end, so the server
    // meets both kinds of lost connection.
    if (i % 2 == 0) socket.set_option(boost::asio::socket_base::linger(true, 0));
    socket.close();
  }
  // The round number is the revision its bump produces: 2, then 3. The reading phones poll again
  // with that number and so wait for the next bump.
  for (int round = 2; round <= 3; ++round) {
    const auto began = std::chrono::steady_clock::now();
    lan.server->bump_revision();
    for (std::size_t i = 0; i < kPhones; i += 3) {
      const auto woken = phones[i]->read_response();
      EXPECT_EQ(woken.body(), fmt::format("{{\"revision\":{}}}", round));
    }
    // The limit covers the answers to all 40 reading phones, which sit among 80 that are gone or
    // not reading.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    for (std::size_t i = 0; i < kPhones; i += 3)
      phones[i]->send(get(fmt::format("/events?after={}", round), host));
    for (int i = 0; i < 2000 && lan.server->waiting() < kPhones / 3; ++i) std::this_thread::sleep_for(5ms);
    // Only the readers' new polls remain, 120 / 3 = 40: the closed and the unread phones no longer
    // count as waiting after the first bump.
    EXPECT_EQ(lan.server->waiting(), kPhones / 3);
  }
  // The phones that never read still got their answer, whole, once they do.
  for (std::size_t i = 1; i < kPhones; i += 3) {
    // These polls were answered in the first round, so they carry revision 2 although the server
    // has since moved on to 3.
    EXPECT_EQ(phones[i]->read_response().body(), "{\"revision\":2}");
  }
}

TEST(LanServer, LongPollDeadlineAnswersTheUnchangedRevision) {
  LanServerOptions options;
  options.waiter_deadline = 200ms;
  Lan lan(options);
  RawConnection waiting(lan.port());
  const auto started = std::chrono::steady_clock::now();
  waiting.send(get("/events?after=1", lan.host()));
  const auto response = waiting.read_response();
  // The lower bound shows that the poll was held until its deadline rather than answered at once.
  // The unchanged revision comes with 200, so a phone can simply ask again.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), "{\"revision\":1}");
}

TEST(LanServer, RelayReachesTheProducerAndCarriesItsAnswer) {
  Lan lan;
  const std::string host = lan.host();
  // Refusals do not count: the first accepted relay ends in ":1".
  EXPECT_EQ(ask(lan.port(), post("/api/mobile", host, "[1]")).result_int(), 400u);
  RawConnection phone(lan.port());
  phone.send(post("/api/mobile", host, R"({"z":1,"action":"status"})", "application/json; charset=utf-8"));
  // The payload is awaited before the phone's response is read, because that response is not sent
  // until the test answers the relay.
  const Json first = lan.relayed->wait_for(1);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["id"], lan.server->server_id() + ":1");
  // The phone sent "z" before "action"; the relayed body has its keys sorted.
  EXPECT_EQ(json::write_compact(first["body"]), R"({"action":"status","z":1})");
  EXPECT_TRUE(first["receivedAt"].is_number_integer());
  EXPECT_GT(first["receivedAt"].get<std::int64_t>(), 0);
  // Collects the payload's own keys in iteration order, since they must stay id, body, receivedAt
  // rather than be sorted like the body's.
  EXPECT_EQ(std::vector<std::string>({"id", "body", "receivedAt"}), [&] {
    std::vector<std::string> keys;
    for (auto& [k, v] : first.items()) keys.push_back(k);
    return keys;
  }());
  answer_lan_request(*lan.server, first["id"].get<std::string>(), 202, Json::parse(R"({"ok":true})"));
  const auto answered = phone.read_response();
  EXPECT_EQ(answered.result_int(), 202u);
  EXPECT_EQ(answered.body(), R"({"ok":true})");
  EXPECT_EQ(answered["Content-Type"], "application/json");
  expect_four_headers(answered);

  // A host body is wrapped; a status that cannot end an exchange goes out as 500.
  RawConnection remote(lan.port());
  remote.send(post("/api/host", host, R"({"action":"pair"})"));
  const Json second = lan.relayed->wait_for(2);
  EXPECT_EQ(second["id"], lan.server->server_id() + ":2");
  EXPECT_EQ(json::write_compact(second["body"]), R"({"hostRemote":{"action":"pair"}})");
  // 101 is an interim status, which would leave the phone waiting for a final one. Only the status
  // is replaced; the answer's body still goes out.
  answer_lan_request(*lan.server, second["id"].get<std::string>(), 101, Json("x"));
  const auto faulty = remote.read_response();
  EXPECT_EQ(faulty.result_int(), 500u);
  EXPECT_EQ(faulty.body(), "\"x\"");
  // Answered, unknown and other-run ids are ignored.
  answer_lan_request(*lan.server, second["id"].get<std::string>(), 200, Json(1));
  // Number 1 was used in this run too, so the part before the colon is what makes the id foreign.
  answer_lan_request(*lan.server, "other:1", 200, Json(1));
}

// The Content-Type must be application/json in lower case, and a missing one is refused the same
// way. A body without a stated length, chunked or not, is refused as too large, since its size
// cannot be checked beforehand. "hostRemote" is the key under which host bodies are wrapped, so a
// phone may not send it itself.
TEST(LanServer, RelayRefusalsInTheirOrder) {
  Lan lan;
  const std::string host = lan.host();
  // The frame {"a":""} takes 8 bytes, so 65,528 letters make a body of exactly 65,536. The refused
  // row in the table is one byte longer.
  const std::string exact(65'536 - 8, 'a');
  const std::string exact_body = "{\"a\":\"" + exact.substr(0, exact.size()) + "\"}";
  ASSERT_EQ(exact_body.size(), 65'536u - 8u + 8u);
  const struct {
    std::string request;
    unsigned status;
    std::string_view error;
  } cases[] = {
      {post("/api/mobile", host, "{}", "text/plain"), 415, kErrJsonRequired},
      {post("/api/mobile", host, "{}", "Application/JSON"), 415, kErrJsonRequired},
      {fmt::format("POST /api/mobile HTTP/1.1\r\nHost: {}\r\nContent-Length: 2\r\n\r\n{{}}", host), 415,
       kErrJsonRequired},
      {fmt::format("POST /api/mobile HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n2\r\n{{}}\r\n0\r\n\r\n",
                   host),
       413, kErrTooLarge},
      {fmt::format("POST /api/mobile HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n\r\n", host),
       413, kErrTooLarge},
      {post("/api/mobile", host, "{\"a\":\"" + std::string(65'537 - 8, 'a') + "\"}"), 413, kErrTooLarge},
      {post("/api/mobile", host, "[1,2]"), 400, kErrInvalidJson},
      {post("/api/mobile", host, "{nope"), 400, kErrInvalidJson},
      {post("/api/mobile", host, R"({"hostRemote":{}})"), 400, kErrInvalidRequest},
  };
  for (const auto& c : cases) {
    const auto response = ask(lan.port(), c.request);
    // The message is cut to 200 characters because one of the requests is over 64 KB.
    EXPECT_EQ(response.result_int(), c.status) << c.request.substr(0, 200);
    EXPECT_EQ(response.body(), error_body(c.error)) << c.request.substr(0, 200);
  }
  // No refused request was handed to the Producer, so the wait below can only see the accepted
  // one.
  EXPECT_EQ(lan.relayed->size(), 0u);
  // Exactly the cap is accepted.
  RawConnection phone(lan.port());
  phone.send(post("/api/mobile", host, exact_body));
  EXPECT_EQ(lan.relayed->wait_for(1)["id"], lan.server->server_id() + ":1");
}

TEST(LanServer, UnansweredRelayExpiresWith504) {
  LanServerOptions options;
  options.relay_deadline = 200ms;
  Lan lan(options);
  RawConnection phone(lan.port());
  phone.send(post("/api/mobile", lan.host(), "{}"));
  // The relay did reach the Producer, and its id is kept for the late answer after the phone has
  // been told 504.
  const Json relayed = lan.relayed->wait_for(1);
  const auto response = phone.read_response();
  EXPECT_EQ(response.result_int(), 504u);
  EXPECT_EQ(response.body(), error_body(kErrNotResponding));
  answer_lan_request(*lan.server, relayed["id"].get<std::string>(), 200, Json(1));  // too late: ignored
}

// A crowd of phones posting at once: the Producer hears every relay in the order of its
// number, so a buzz numbered earlier never reaches it later.
TEST(LanServer, RelaysReachTheProducerInTheOrderOfTheirNumbers) {
  // None of these relays is answered before all have arrived, so the count must not exceed
  // kMaxPendingRelays; otherwise some would be refused and the wait would time out.
  constexpr std::size_t kPhones = 300;
  constexpr std::size_t kSenders = 6;
  Lan lan;
  const std::string host = lan.host();
  std::vector<std::unique_ptr<RawConnection>> phones;
  for (std::size_t i = 0; i < kPhones; ++i) phones.push_back(std::make_unique<RawConnection>(lan.port()));
  // A shared start signal: each sender blocks on the future until go is set, so that they post at
  // nearly the same time instead of one thread after another.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> senders;
  for (std::size_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      start.wait();
      // Each sender takes every sixth phone, so sender 2 posts on 2, 8, 14 and so on. No
      // connection is used by two threads, and none needs a lock.
      for (std::size_t i = s; i < kPhones; i += kSenders) {
        phones[i]->send(post("/api/mobile", host, fmt::format(R"({{"action":"queuebuzz","n":{}}})", i)));
      }
    });
  }
  go.set_value();
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(lan.relayed->wait_for(kPhones).is_object());
  const auto payloads = lan.relayed->all();
  const std::string prefix = lan.server->server_id() + ":";
  std::uint64_t previous = 0;
  std::size_t inversions = 0;
  for (const auto& payload : payloads) {
    const std::string id = payload["id"].get<std::string>();
    ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
    const std::uint64_t number = std::stoull(id.substr(prefix.size()));
    if (number <= previous) ++inversions;
    previous = number;
  }
  EXPECT_EQ(inversions, 0u);
  // With 300 payloads, no inversion and numbers starting at 1, a last number of 300 means that
  // each number was used exactly once.
  EXPECT_EQ(previous, kPhones);
  for (const auto& payload : payloads)
    answer_lan_request(*lan.server, payload["id"].get<std::string>(), 200, Json(1));
  for (auto& phone : phones) EXPECT_EQ(phone->read_response().result_int(), 200u);
}

TEST(LanServer, SlowBodyIsRefusedWithoutHoldingOthers) {
  LanServerOptions options;
  options.body_deadline = 300ms;
  Lan lan(options);
  RawConnection slow(lan.port());
  // Announces ten bytes but sends one, so the server has to wait for the rest until the body
  // deadline ends the request.
  slow.send(
      fmt::format("POST /api/mobile HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                  "Content-Length: 10\r\n\r\n{{",
                  lan.host()));
  // Meanwhile another phone is relayed and answered.
  RawConnection fast(lan.port());
  fast.send(post("/api/mobile", lan.host(), "{}"));
  const Json relayed = lan.relayed->wait_for(1);
  answer_lan_request(*lan.server, relayed["id"].get<std::string>(), 200, Json(true));
  EXPECT_EQ(fast.read_response().body(), "true");
  const auto refused = slow.read_response();
  EXPECT_EQ(refused.result_int(), 400u);
  EXPECT_EQ(refused.body(), error_body(kErrInvalidRequest));
}

TEST(LanServer, BoundsOfWaitersAndRelays) {
  Lan lan;
  const std::string host = lan.host();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kMaxWaiters; ++i) {
    held.push_back(std::make_unique<RawConnection>(lan.port()));
    held.back()->send(get("/events?after=1", host));
  }
  // All places must be taken before the extra poll is sent, or it would be held itself and the
  // read below would block.
  for (int i = 0; i < 2000 && lan.server->waiting() < kMaxWaiters; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lan.server->waiting(), kMaxWaiters);
  const auto over = ask(lan.port(), get("/events?after=1", host));
  EXPECT_EQ(over.result_int(), 503u);
  EXPECT_EQ(over.body(), error_body(kErrTooManyConnections));

  std::vector<std::unique_ptr<RawConnection>> relays;
  // The waiters still fill their own bound here, yet every relay is accepted: the two limits are
  // counted apart.
  for (std::size_t i = 0; i < kMaxPendingRelays; ++i) {
    relays.push_back(std::make_unique<RawConnection>(lan.port()));
    relays.back()->send(post("/api/mobile", host, "{}"));
  }
  // A relay that has been emitted is pending until it is answered, so this wait proves that the
  // bound has been reached.
  ASSERT_TRUE(lan.relayed->wait_for(kMaxPendingRelays).is_object());
  // The pending bound is checked before the Content-Type.
  const auto busy = ask(lan.port(), post("/api/mobile", host, "{}", "text/plain"));
  EXPECT_EQ(busy.result_int(), 503u);
  EXPECT_EQ(busy.body(), error_body(kErrBusy));

  // A stop answers every one of them before it returns.
  const auto started = std::chrono::steady_clock::now();
  lan_server_stop(*lan.server);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(lan.server->running());
  for (auto* group : {&held, &relays}) {
    for (auto& connection : *group) {
      // The connections are read only after the stop has returned; the 503 takes the place of both
      // the revision and the relay's answer.
      const auto response = connection->read_response();
      EXPECT_EQ(response.result_int(), 503u);
      EXPECT_EQ(response.body(), error_body(kErrStopped));
    }
  }
}

TEST(LanServer, PoisonedPendingLockRefusesRelays) {
  Lan lan;
  lan.server->poison_pending_lock();
  const auto response = ask(lan.port(), post("/api/mobile", lan.host(), "{}"));
  EXPECT_EQ(response.result_int(), 503u);
  EXPECT_EQ(response.body(), error_body(kErrBusy));
  // Only relaying depends on that lock, so pages are still served.
  EXPECT_EQ(ask(lan.port(), get("/", lan.host())).result_int(), 200u);
}

TEST(LanServer, EachStartIsANewRunAndATakenPortFailsAfterItsRetries) {
  Lan first;
  Lan second;
  EXPECT_NE(first.server->server_id(), second.server->server_id());
  EXPECT_TRUE(is_canonical_uuid(first.server->server_id()));
  EXPECT_EQ(first.server->revision(), 1u);

  LanServerOptions options;
  options.listen_address = "127.0.0.1";
  // The first server is still listening on this port. The options go straight to lan_http_start,
  // because Lan would replace the port with 0.
  options.port = first.port();
  const auto started = std::chrono::steady_clock::now();
  auto taken = lan_http_start(options);
  ASSERT_FALSE(taken);
  // The failure comes only after the pauses between the retries, so a start on a taken port blocks
  // its caller for about that long.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 180ms);
  // The error names the port and the system's own reason. fmt::runtime lets the constant serve as
  // a format string that is not checked at compile time.
  EXPECT_EQ(taken.error(),
            fmt::format(fmt::runtime(kCannotOpenPort), first.port(), "Address already in use"));
}

}  // namespace
}  // namespace zdz::lan
