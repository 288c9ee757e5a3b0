// The server of exchanges: heads first, bodies on request, answers from any thread.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/http.hpp"
#include "core_http/http_fixture.hpp"
#include "support/wait.hpp"

namespace zdz::http {
namespace {

using testing::RawConnection;
namespace asio = testing::asio;
namespace beast = testing::beast;
using namespace std::chrono_literals;

Response text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Lets go of the exchanges a test holds, under their lock, when it goes.
struct Release {
  std::mutex& mutex;
  std::vector<std::shared_ptr<Exchange>>& held;
  ~Release() {
    std::lock_guard<std::mutex> lock(mutex);
    held.clear();
  }
};

TEST(HttpExchange, HeadFirstBodyOnRequestAnswerLater) {
  std::mutex mutex;
  std::vector<std::shared_ptr<Exchange>> held;
  ServerOptions options;
  options.max_body_bytes = 1;  // does not apply to exchanges
  auto server = Server::start_exchanges(options, [&](std::shared_ptr<Exchange> exchange) {
    const auto& request = exchange->request();
    if (request.target == "/refuse") {
      // The body was never read: the handler answers from the head alone.
      EXPECT_TRUE(request.body.empty());
      exchange->respond(text(418, "no"));
    } else if (request.target == "/body") {
      auto self = exchange;
      exchange->read_body(8, 2s, [self](BodyOutcome outcome) {
        const char* names[] = {"complete", "too large", "timed out", "failed"};
        self->respond(text(200, std::string(names[static_cast<int>(outcome)]) + ":" + self->request().body));
      });
    } else {
      EXPECT_EQ(request.peer_address, "127.0.0.1");
      std::lock_guard<std::mutex> lock(mutex);
      held.push_back(exchange);
    }
  });
  ASSERT_TRUE(server) << server.error().message;
  const auto port = server->port();

  {
    // No 100 Continue and no 413 before the handler has seen the head.
    RawConnection c(port);
    c.send("POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n");
    const auto r = c.read_response();
    EXPECT_EQ(r.result_int(), 418u);
    EXPECT_EQ(r.body(), "no");
  }
  const struct {
    std::string request;
    std::string body;
  } bodies[] = {
      {"POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "complete:abc"},
      {"POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789", "too large:"},
      {"POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n",
       "too large:"},
      {"POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "complete:"},
  };
  for (const auto& c : bodies) {
    RawConnection connection(port);
    connection.send(c.request);
    EXPECT_EQ(connection.read_response().body(), c.body) << c.request;
  }

  // Held without a thread, answered from another, once.
  RawConnection waiting(port);
  waiting.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  std::shared_ptr<Exchange> exchange;
  test_support::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (!held.empty()) exchange = held.front();
        return exchange != nullptr;
      },
      2500ms, 5ms);
  ASSERT_TRUE(exchange);
  std::thread([exchange] { EXPECT_TRUE(exchange->respond(text(200, "later"))); }).join();
  EXPECT_FALSE(exchange->respond(text(500, "twice")));
  EXPECT_EQ(waiting.read_response().body(), "later");
  // The connection is kept for the next request.
  waiting.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  std::shared_ptr<Exchange> second;
  test_support::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (held.size() > 1) second = held[1];
        return second != nullptr;
      },
      2500ms, 5ms);
  ASSERT_TRUE(second);
  // Answered before the stop, the answer is written within the stop.
  second->respond(text(503, "stopping"));
  server->stop();
  EXPECT_EQ(waiting.read_response().body(), "stopping");
  std::lock_guard<std::mutex> lock(mutex);
  held.clear();
}

TEST(HttpExchange, ConnectionCapMakesRoomUnlessEveryoneIsBusy) {
  std::mutex mutex;
  std::vector<std::shared_ptr<Exchange>> held;
  testing::Arrivals arrivals;
  ServerOptions options;
  options.max_connections = 3;
  auto server = Server::start_exchanges(options, [&](std::shared_ptr<Exchange> exchange) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held.push_back(exchange);
    }
    arrivals.arrive();
  });
  ASSERT_TRUE(server);
  // Held exchanges go before the server does, also when an assertion ends the test.
  Release release{mutex, held};
  const auto port = server->port();
  const std::string request = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  // Sends a request the handler holds on a new connection: true once it is held, false
  // when the server closed the connection instead.
  const auto held_on = [&](RawConnection& connection) {
    const int before = arrivals.count();
    connection.send(request);
    for (int i = 0; i < 1000; ++i) {
      if (arrivals.wait_for(before + 1, 5ms)) return true;
      if (connection.readable_within(0ms)) return false;
    }
    return false;
  };

  RawConnection busy(port);
  ASSERT_TRUE(held_on(busy));
  RawConnection half_head(port);
  half_head.send("GET /wait HTTP/1.1\r\nHo");
  RawConnection silent(port);

  // At the cap, the oldest connection without a whole head gives its place: first the
  // one still sending its head, then the one that never sent a byte.
  RawConnection second(port);
  ASSERT_TRUE(held_on(second));
  EXPECT_TRUE(half_head.closed_by_server());
  RawConnection third(port);
  ASSERT_TRUE(held_on(third));
  EXPECT_TRUE(silent.closed_by_server());

  // Every connection busy with a request: the newcomer is refused, nobody is cut.
  RawConnection over(port);
  EXPECT_FALSE(held_on(over));
  EXPECT_TRUE(over.closed_by_server());

  // Once answered, a kept-alive connection waits like any idle one and is the first to
  // go. The answer reaches the client a moment before the server is back waiting on
  // that connection, so the newcomer may be refused a few times first.
  std::shared_ptr<Exchange> first;
  {
    std::lock_guard<std::mutex> lock(mutex);
    first = held.front();
  }
  ASSERT_TRUE(first->respond(text(200, "ok")));
  EXPECT_EQ(busy.read_response().body(), "ok");
  bool accepted = false;
  for (int attempt = 0; attempt < 200 && !accepted; ++attempt) {
    RawConnection late(port);
    accepted = held_on(late);
    if (accepted) {
      EXPECT_TRUE(busy.closed_by_server());
    }
  }
  EXPECT_TRUE(accepted);
}

TEST(HttpExchange, BindText) {
  ServerOptions taken_port;
  auto server = Server::start_exchanges(
      taken_port, [](std::shared_ptr<Exchange> exchange) { exchange->respond(text(200, "ok")); });
  ASSERT_TRUE(server);

  ServerOptions same;
  same.port = server->port();
  auto taken = Server::start_checked(same, [](const Request&) { return Response{}; });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().system_text, "Address already in use");
  EXPECT_NE(taken.error().message.find("Address already in use"), std::string::npos);
}

// Exactly `count` bytes from the connection, or what came before the server closed it.
std::string read_bytes(RawConnection& connection, std::size_t count) {
  std::string bytes(count, '\0');
  beast::error_code ec;
  const std::size_t got = asio::read(connection.socket(), asio::buffer(bytes), ec);
  bytes.resize(got);
  return bytes;
}

TEST(HttpExchange, SharedAnswerGoesToEveryExchangeInItsOwnFraming) {
  std::mutex mutex;
  std::vector<std::shared_ptr<Exchange>> held;
  testing::Arrivals arrivals;
  auto server = Server::start_exchanges({}, [&](std::shared_ptr<Exchange> exchange) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held.push_back(exchange);
    }
    arrivals.arrive();
  });
  ASSERT_TRUE(server);
  Release release{mutex, held};

  const std::string fields = "Content-Type: application/json\r\nX-Feed: one\r\n";
  const std::string body = "{\"revision\":7}";
  const struct {
    std::string request;
    std::string expected;  // every byte the client receives
    bool kept;             // whether the connection serves a next request
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 14\r\n\r\n" + body, true},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\nContent-Length: 14\r\n\r\n" + body, false},
      {"GET /a HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 14\r\n\r\n" + body,
       false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "Connection: keep-alive\r\nContent-Length: 14\r\n\r\n" + body, true},
      // A body nobody read would be taken for the next request: answered on the
      // ordinary path, and the connection ends.
      {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\nContent-Length: 14\r\n\r\n" + body, false},
  };
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (const auto& c : cases) {
    connections.push_back(std::make_unique<RawConnection>(server->port()));
    connections.back()->send(c.request);
  }
  ASSERT_TRUE(arrivals.wait_for(static_cast<int>(std::size(cases))));

  Response answer;
  answer.headers = {{"Content-Type", "application/json"}, {"X-Feed", "one"}, {"Content-Length", "999"}};
  answer.body = body;
  const auto shared = std::make_shared<const SharedResponse>(answer);
  std::vector<std::shared_ptr<Exchange>> first_round;
  {
    std::lock_guard<std::mutex> lock(mutex);
    first_round = held;
  }
  // From another thread, as the feed's own thread answers.
  std::thread([&] {
    for (auto& exchange : first_round) EXPECT_TRUE(exchange->respond_shared(shared));
  }).join();
  for (auto& exchange : first_round) {
    EXPECT_FALSE(exchange->respond_shared(shared));
    EXPECT_FALSE(exchange->respond(text(500, "twice")));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(read_bytes(*connections[i], c.expected.size()), c.expected) << c.request;
    if (!c.kept) {
      EXPECT_TRUE(connections[i]->closed_by_server()) << c.request;
      continue;
    }
    const int before = arrivals.count();
    connections[i]->send(c.request);
    EXPECT_TRUE(arrivals.wait_for(before + 1)) << c.request;
    std::shared_ptr<Exchange> next;
    {
      std::lock_guard<std::mutex> lock(mutex);
      next = held.back();
    }
    next->respond(text(200, "next"));
    EXPECT_EQ(connections[i]->read_response().body(), "next") << c.request;
  }
}

TEST(HttpExchange, SharedAnswerKeepsTheServersFramingRules) {
  const auto with = [](int status, http::Headers headers, std::string body) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return SharedResponse(r);
  };
  const std::string fault = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n";
  const struct {
    SharedResponse shared;
    std::string head;  // for HTTP/1.1, kept alive
    std::string body;
  } cases[] = {
      {with(204, {{"X-A", "1"}}, "dropped"), "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", ""},
      {with(304, {}, "dropped"), "HTTP/1.1 304 Not Modified\r\n\r\n", ""},
      {with(503, {{"Transfer-Encoding", "chunked"}}, "x"),
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1\r\n\r\n", "x"},
      {with(99, {}, "x"), fault + "Content-Length: 21\r\n\r\n", "Internal Server Error"},
      {with(200, {{"Bad Name", "v"}}, "x"), fault + "Content-Length: 21\r\n\r\n", "Internal Server Error"},
      {with(200, {{"X-A", "line\r\nbreak"}}, "x"), fault + "Content-Length: 21\r\n\r\n",
       "Internal Server Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shared.head(1, true), c.head);
    EXPECT_EQ(c.shared.body(), c.body);
  }
  Response file;
  file.file = FileBody{};
  EXPECT_EQ(SharedResponse(file).copy().status, 500);
}

}  // namespace
}  // namespace zdz::http
