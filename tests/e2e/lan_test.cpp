// Local Wi-Fi hosting of the built program, seen from phones on a network of its own:
// two network namespaces joined by a veth pair, the program in one, the phones in the
// other. Needs the right to make namespaces (root); skips otherwise.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/program.hpp"

namespace zdz::e2e {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The two namespaces; removed when the test ends, whatever happened.
class Network {
 public:
  Network() : host_(fmt::format("zdzlan-h{}", ::getpid())), phone_(fmt::format("zdzlan-p{}", ::getpid())) {
    remove_stale();
    if (::geteuid() != 0 || !run("ip netns add " + host_)) {
      skip_ = "making network namespaces needs root and the ip tool";
      return;
    }
    made_ = true;
    const std::vector<std::string> steps = {
        "ip netns add " + phone_,
        fmt::format("ip link add vh netns {} type veth peer name vp netns {}", host_, phone_),
        "ip -n " + host_ + " link set lo up",
        "ip -n " + phone_ + " link set lo up",
        "ip -n " + host_ + " link set vh up",
        "ip -n " + phone_ + " link set vp up",
        // The route's own address comes last, so only the probe can put it first.
        "ip -n " + host_ + " addr add 192.168.77.1/24 dev vh",
        "ip -n " + host_ + " addr add 172.31.77.1/24 dev vh",
        "ip -n " + host_ + " addr add 169.254.77.1/16 dev vh",
        "ip -n " + host_ + " addr add 172.32.77.1/24 dev vh",
        "ip -n " + host_ + " addr add 100.64.77.1/24 dev vh",
        "ip -n " + host_ + " addr add 10.77.0.1/24 dev vh",
        "ip -n " + phone_ + " addr add 10.77.0.2/24 dev vp",
        "ip -n " + phone_ + " addr add 192.168.77.2/24 dev vp",
        "ip -n " + phone_ + " addr add 100.64.77.2/24 dev vp",
        "ip -n " + host_ + " route add default via 10.77.0.2 dev vh",
    };
    for (const auto& step : steps) {
      if (!run(step)) {
        skip_ = "could not set up the namespaces: " + step;
        return;
      }
    }
  }
  ~Network() {
    if (made_) {
      run("ip netns del " + phone_);
      run("ip netns del " + host_);
    }
  }
  const std::string& skip_reason() const { return skip_; }
  const std::string& host() const { return host_; }
  const std::string& phone() const { return phone_; }

 private:
  // Namespaces of earlier runs of this test that did not get to clean up: those whose
  // process is gone. Runs of other tests of this file may be going on at the same time.
  static void remove_stale() {
    run("for n in $(ip netns list | awk '{print $1}' | grep '^zdzlan-[hp][0-9]*$'); do "
        "[ -d /proc/${n#zdzlan-?} ] || ip netns del $n; done");
  }
  std::string host_, phone_, skip_;
  bool made_ = false;
};

// Runs `job` on a thread that has entered the namespace: sockets it opens and
// processes it starts live there.
template <class T>
T in_namespace(const std::string& name, std::function<T()> job) {
  std::packaged_task<T()> task([&] {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    return job();
  });
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

struct Reply {
  unsigned status = 0;
  std::string body;
};

// One request from the phone namespace, optionally from a chosen source address.
Reply phone_request(const std::string& ns, const std::string& text, const std::string& to = "10.77.0.1",
                    const std::string& from = "") {
  return in_namespace<Reply>(ns, [&] {
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    if (!from.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    socket.connect(tcp::endpoint(asio::ip::make_address(to), 8787));
    asio::write(socket, asio::buffer(text));
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    boost::system::error_code ec;
    bhttp::read(socket, buffer, response, ec);
    return Reply{ec ? 0u : response.result_int(), response.body()};
  });
}

std::string get(const std::string& target, const std::string& host) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}:8787\r\n\r\n", target, host);
}

Json call(Program& program, int id, const std::string& cmd, Json args, std::vector<Json>* events = nullptr) {
  program.send(invoke_line(id, cmd, std::move(args)));
  while (auto line = program.next()) {
    if (line->contains("event") && events) events->push_back(*line);
    if (line->contains("reply") && (*line)["reply"] == id) return *line;
  }
  ADD_FAILURE() << "no reply to " << cmd;
  return nullptr;
}

Json put(std::string entity, std::string id) {
  return Json{{"request",
               {{"entity", std::move(entity)},
                {"records", Json::array({Json{{"id", std::move(id)}}})},
                {"source", "producer"}}}};
}

// A phone's relayed request, sent while the test goes on to read the program.
std::future<Reply> relay_from_phone(const std::string& ns, const std::string& target,
                                    const std::string& body) {
  return std::async(std::launch::async, [ns, target, body] {
    return phone_request(ns, fmt::format("POST {} HTTP/1.1\r\nHost: 10.77.0.1:8787\r\n"
                                         "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                         target, body.size(), body));
  });
}

// The next relayed request the Producer is sent.
std::optional<Json> next_relay(Program& program) {
  while (auto line = program.next()) {
    if (line->contains("event") && (*line)["event"] == "cvt-lan-request") return *line;
  }
  return std::nullopt;
}

// The program, started inside the namespace `ns`.
std::unique_ptr<Program> program_in(const std::string& ns, Home& home) {
  return in_namespace<std::unique_ptr<Program>>(
      ns, [&] { return std::make_unique<Program>(std::vector<std::string>{}, home.environment()); });
}

TEST(LocalWifiHosting, PhonesOnTheirOwnNetwork) {
  Network net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  Home home;
  auto program = program_in(net.host(), home);
  ASSERT_TRUE(program->until("window", "created")) << program->diagnostics();

  std::vector<Json> events;
  const Json started =
      call(*program, 1, "native_lan_start", Json{{"request", {{"sessionId", "show 1"}}}}, &events);
  ASSERT_TRUE(started["ok"]) << started.dump();
  EXPECT_EQ(started["value"]["port"], 8787);
  EXPECT_EQ(started["value"]["addresses"],
            Json::parse(R"(["10.77.0.1","192.168.77.1","172.31.77.1","169.254.77.1"])"));

  // The access rule as a phone meets it.
  EXPECT_EQ(phone_request(net.phone(), get("/", "192.168.77.1")).status, 200u);
  EXPECT_EQ(phone_request(net.phone(), get("/host", "10.77.0.1")).status, 200u);
  EXPECT_EQ(phone_request(net.phone(), get("/", "172.32.77.1")).status, 403u);
  EXPECT_EQ(phone_request(net.phone(), get("/", "192.168.77.1"), "10.77.0.1", "100.64.77.2").status, 403u);

  // A live-play write wakes a waiting phone; a settings write does not move the feed.
  auto waiting = std::async(std::launch::async,
                            [&] { return phone_request(net.phone(), get("/events?after=1", "10.77.0.1")); });
  // The poll is in place once a later one with the same revision would wait too; a
  // write before that still answers it (its `after` is stale then).
  EXPECT_TRUE(call(*program, 2, "native_local_entity_put", put("GameSession", "g1"))["ok"]);
  const Reply woken = waiting.get();
  EXPECT_EQ(woken.status, 200u);
  EXPECT_EQ(woken.body, R"({"revision":2})");
  EXPECT_TRUE(call(*program, 3, "native_local_entity_put", put("AppSettings", "a1"))["ok"]);
  EXPECT_TRUE(call(*program, 4, "native_local_entity_put", put("TextRound", "t1"))["ok"]);
  EXPECT_EQ(phone_request(net.phone(), get("/events?after=0", "10.77.0.1")).body, R"({"revision":3})");

  // A relay and its answer.
  auto relayed = relay_from_phone(net.phone(), "/api/mobile", R"({"action":"status"})");
  std::optional<Json> request = next_relay(*program);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["target"], "main");
  const std::string id = (*request)["payload"]["id"];
  EXPECT_EQ(id.substr(id.size() - 2), ":1");
  EXPECT_TRUE(call(*program, 5, "native_lan_reply",
                   Json{{"request", {{"id", id}, {"status", 200}, {"data", {{"valid", true}}}}}})["ok"]);
  EXPECT_EQ(relayed.get().body, R"({"valid":true})");

  // Closing the Producer window stops the server: the waiting phone gets 503.
  auto parked = std::async(std::launch::async,
                           [&] { return phone_request(net.phone(), get("/events?after=3", "10.77.0.1")); });
  // Give the poll a bounded chance to be in place; either way it is answered.
  for (int i = 0; i < 100 && parked.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++i) {
  }
  program->send(Json{{"op", "close"}, {"window", "main"}});
  bool emptied = false;
  while (auto line = program->next()) {
    if (line->contains("event") && (*line)["event"] == "cvt-local-wifi-status" &&
        (*line)["payload"]["running"] == false) {
      emptied = true;
    }
    if (line->contains("exit")) break;
  }
  EXPECT_TRUE(emptied);
  const Reply last = parked.get();
  EXPECT_EQ(last.status, 503u);
  EXPECT_EQ(last.body, R"({"error":"Local Wi-Fi stopped"})");
  EXPECT_EQ(program->wait(), 0) << program->diagnostics();
}

bool is_empty_status(const Json& status) {
  return status.is_object() && status.size() == 4 && status.value("running", true) == false &&
         status["sessionId"].is_null() && status["port"].is_null() && status["addresses"] == Json::array();
}

// Whether anything listens at 10.77.0.1:8787, seen from the phones.
bool port_open(const std::string& ns) {
  return in_namespace<bool>(ns, [] {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("10.77.0.1"), 8787), ec);
    return !ec;
  });
}

// Reads the program's lines up to its last one; whether the empty status came first,
// with the port already closed when it did.
bool empty_status_then_exit(Program& program, const std::string& phone_ns, bool* closed_by_then) {
  bool emptied = false;
  while (auto line = program.next()) {
    if (!emptied && line->contains("event") && (*line)["event"] == "cvt-local-wifi-status" &&
        is_empty_status((*line)["payload"])) {
      emptied = true;
      *closed_by_then = !port_open(phone_ns);
    }
    if (line->contains("exit")) break;
  }
  return emptied;
}

// A quit (or the end of the input) ends the program as closing the Producer does: the
// waiting phone is answered, the port is closed and the empty status goes out before
// the program's last line.
TEST(LocalWifiHosting, AQuitStopsTheServerBeforeTheProgramEnds) {
  Network net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  Home home;
  auto program = program_in(net.host(), home);
  ASSERT_TRUE(program->until("window", "created")) << program->diagnostics();
  ASSERT_TRUE(call(*program, 1, "native_lan_start", Json{{"request", {{"sessionId", "s"}}}})["ok"]);
  ASSERT_TRUE(port_open(net.phone()));
  auto parked = std::async(std::launch::async,
                           [&] { return phone_request(net.phone(), get("/events?after=1", "10.77.0.1")); });
  for (int i = 0; i < 100 && parked.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++i) {
  }
  program->send(Json{{"op", "quit"}});
  bool closed = false;
  EXPECT_TRUE(empty_status_then_exit(*program, net.phone(), &closed));
  EXPECT_TRUE(closed);
  const Reply last = parked.get();
  EXPECT_EQ(last.status, 503u);
  EXPECT_EQ(last.body, R"({"error":"Local Wi-Fi stopped"})");
  EXPECT_EQ(program->wait(), 0) << program->diagnostics();
}

// 8787 held by another program: the start retries for its 200 ms, then fails with the
// system's text and leaves nothing recorded. Once the port is free a start serves, as a
// run of its own: revision 1 and the first relay id.
TEST(LocalWifiHosting, ATakenPortFailsAfterItsRetriesAndAFreedOneServes) {
  Network net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  const int blocker = in_namespace<int>(net.host(), [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(8787);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 || ::listen(fd, 4) != 0)
      return -1;
    return fd;
  });
  ASSERT_GE(blocker, 0);
  Home home;
  auto program = program_in(net.host(), home);
  ASSERT_TRUE(program->until("window", "created")) << program->diagnostics();

  const auto began = std::chrono::steady_clock::now();
  const Json refused =
      call(*program, 1, "native_lan_start", Json{{"request", {{"sessionId", "s"}, {"port", nullptr}}}});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(refused["ok"]);
  EXPECT_EQ(refused["error"], "Cannot open Local Wi-Fi port 8787: Address already in use");
  EXPECT_GE(took, std::chrono::milliseconds(180));
  EXPECT_TRUE(is_empty_status(call(*program, 2, "native_lan_status", Json::object())["value"]));

  ::close(blocker);
  const Json started = call(*program, 3, "native_lan_start", Json{{"request", {{"sessionId", "s"}}}});
  ASSERT_TRUE(started["ok"]) << started.dump();
  EXPECT_EQ(phone_request(net.phone(), get("/events?after=0", "10.77.0.1")).body, R"({"revision":1})");
  auto relayed = relay_from_phone(net.phone(), "/api/host", "{}");
  std::optional<Json> request = next_relay(*program);
  ASSERT_TRUE(request);
  const std::string id = (*request)["payload"]["id"];
  EXPECT_EQ(id.substr(id.size() - 2), ":1");
  EXPECT_EQ((*request)["payload"]["body"], Json::parse(R"({"hostRemote":{}})"));
  EXPECT_TRUE(call(*program, 4, "native_lan_reply",
                   Json{{"request", {{"id", id}, {"status", 202}, {"data", {{"ok", 1}}}}}})["ok"]);
  const Reply answered = relayed.get();
  EXPECT_EQ(answered.status, 202u);
  EXPECT_EQ(answered.body, R"({"ok":1})");
  program->send(Json{{"op", "quit"}});
  EXPECT_EQ(program->wait(), 0) << program->diagnostics();
}

}  // namespace
}  // namespace zdz::e2e
