// The server of exchanges: heads first, bodies on request, answers from any thread.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/http.hpp"
#include "core_http/http_fixture.hpp"

namespace zdz::http {
namespace {

using testing::RawConnection;
using namespace std::chrono_literals;

Response text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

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
  for (int i = 0; i < 500 && !exchange; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!held.empty()) exchange = held.front();
    }
    if (!exchange) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(exchange);
  std::thread([exchange] { EXPECT_TRUE(exchange->respond(text(200, "later"))); }).join();
  EXPECT_FALSE(exchange->respond(text(500, "twice")));
  EXPECT_EQ(waiting.read_response().body(), "later");
  // The connection is kept for the next request.
  waiting.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  std::shared_ptr<Exchange> second;
  for (int i = 0; i < 500 && !second; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (held.size() > 1) second = held[1];
    }
    if (!second) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(second);
  // Answered before the stop, the answer is written within the stop.
  second->respond(text(503, "stopping"));
  server->stop();
  EXPECT_EQ(waiting.read_response().body(), "stopping");
  std::lock_guard<std::mutex> lock(mutex);
  held.clear();
}

TEST(HttpExchange, ConnectionCapAndBindText) {
  ServerOptions options;
  options.max_connections = 1;
  auto server = Server::start_exchanges(options, [](std::shared_ptr<Exchange> exchange) {
    exchange->respond(text(200, "ok"));
  });
  ASSERT_TRUE(server);
  RawConnection first(server->port());
  first.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(first.read_response().body(), "ok");
  RawConnection over(server->port());
  EXPECT_TRUE(over.closed_by_server());

  ServerOptions same;
  same.port = server->port();
  auto taken = Server::start_checked(same, [](const Request&) { return Response{}; });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().system_text, "Address already in use");
  EXPECT_NE(taken.error().message.find("Address already in use"), std::string::npos);
}

}  // namespace
}  // namespace zdz::http
