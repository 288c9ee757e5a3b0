/*
 * Runs real servers on loopback and checks what they answer, both through the fetch client and
 * through raw sockets where exact bytes, connection reuse or closing matter. Tests start their own
 * server, usually by way of start_or_die, with a handler that reports what it was given or counts
 * its calls. Handlers run on the server's threads, so what they share with the test body is
 * atomic, locked or kept in Arrivals. That shared state is declared before the server whose
 * handler refers to it, so it is destroyed after the server has stopped.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http.hpp"
#include "core/http_messages.hpp"
#include "http_fixture.hpp"

namespace {

using namespace zdz::http;
using namespace zdz::http::testing;

// Answers with what it was asked, so a test sees exactly what reached the handler.
Response echo(const Request& request) {
  Response response;
  response.status = 200;
  // A request without the probe field answers "-", which keeps a missing field distinct from one
  // that arrived empty.
  response.headers = {{"Content-Type", "text/plain"},
                      {"X-Method", request.method},
                      {"X-Target", request.target},
                      {"X-Probe", std::string(find_header(request.headers, "x-probe").value_or("-"))}};
  response.body = request.body;
  return response;
}

// Throws the start error instead of asserting, because the fatal ASSERT macros work only in
// functions that return void. The exception fails the calling test with the server's own message.
Server start_or_die(ServerOptions options, Handler handler) {
  auto server = Server::start(std::move(options), std::move(handler));
  if (!server) throw std::runtime_error(server.error());
  // Dereferencing the result gives an lvalue, so without the explicit move this would ask for a
  // copy of the server.
  return std::move(*server);
}

TEST(HttpServer, EchoesMethodTargetHeadersAndBodyThroughTheClient) {
  Server server = start_or_die({}, echo);
  // url_of puts this number into every address below, so going on with port 0 would only produce
  // misleading connection errors.
  ASSERT_NE(server.port(), 0);
  // The targets hold an escape and a query, so any decoding or rewriting on the way would show.
  // The "/upload" body gives its length because it contains a NUL: 6 characters, the NUL and 6
  // more make 13, where a plain C string would end after the first 6.
  const struct {
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {"GET", "/media/a%20b.mp4?x=1&y=2", ""},
      {"POST", "/upload", std::string("hello \0 world", 13)},
      {"POST", "/empty", ""},
      {"PUT", "/put", std::string(300'000, 'p')},
      {"DELETE", "/item/7", ""},
      {"PATCH", "/item/7", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    FetchRequest request;
    request.method = c.method;
    request.url = url_of(server, c.target);
    request.headers = {{"X-Probe", "probe value"}};
    request.body = c.body;
    const auto response = fetch(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    // The lookups use other letter case than the handler did, so they also show that field names
    // match regardless of case. A missing field yields an empty optional, which simply compares
    // unequal.
    EXPECT_EQ(find_header(response->headers, "x-method"), c.method);
    EXPECT_EQ(find_header(response->headers, "X-TARGET"), c.target);
    EXPECT_EQ(find_header(response->headers, "x-probe"), "probe value");
    EXPECT_EQ(response->body, c.body);
  }
}

TEST(HttpServer, WritesItsOwnFraming) {
  Server server = start_or_die({}, [](const Request& request) {
    Response response;
    response.body = "12345";
    // The body stays "12345" here, so the empty body expected below shows that the server drops it
    // for a 204.
    if (request.target == "/no-content") response.status = 204;
    // A handler's own framing fields would corrupt the stream; they are replaced.
    if (request.target == "/lying") {
      // Believing the 999, a client would wait for 994 bytes that never come after the 5 real
      // ones. X-Kept shows that the other fields of the same answer survive.
      response.headers = {{"Content-Length", "999"},
                          {"Transfer-Encoding", "chunked"},
                          {"Connection", "keep-alive"},
                          {"X-Kept", "yes"}};
    }
    return response;
  });

  // A HEAD answer announces the body's length and sends none of it: the next answer on
  // the same connection must start right after its fields.
  RawConnection connection(server.port());
  // Both requests go out in one write. If the HEAD answer carried its 5 bytes, they would stay in
  // the connection's buffer and the second read would try to parse "12345" as a status line.
  connection.send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\nGET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  // The ordinary reader would trust the announced length and take the first 5 bytes of the next
  // answer as this one's body.
  const auto headed = connection.read_head_response();
  EXPECT_EQ(headed.result_int(), 200);
  EXPECT_EQ(headed[bhttp::field::content_length], "5");
  EXPECT_EQ(connection.read_response().body(), "12345");

  FetchRequest lying;
  lying.url = url_of(server, "/lying");
  const auto lied = fetch(lying);
  ASSERT_TRUE(lied) << lied.error();
  EXPECT_EQ(lied->body, "12345");
  EXPECT_EQ(find_header(lied->headers, "content-length"), "5");
  EXPECT_EQ(find_header(lied->headers, "transfer-encoding"), std::nullopt);
  EXPECT_EQ(find_header(lied->headers, "x-kept"), "yes");

  FetchRequest empty;
  empty.url = url_of(server, "/no-content");
  const auto none = fetch(empty);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(none->body, "");
}

TEST(HttpServer, HandlerFaultsAnswer500AndServingGoesOn) {
  // The return type is spelled out because the lambda returns braced lists, from which no type can
  // be deduced.
  Server server = start_or_die({}, [](const Request& request) -> Response {
    if (request.target == "/throw") throw std::runtime_error("handler broke");
    if (request.target == "/inject") return {200, {{"X-Name", "a\r\nSet-Cookie: stolen=1"}}, "x"};
    if (request.target == "/bad-name") return {200, {{"Bad Name", "v"}}, "x"};
    if (request.target == "/informational") return {101, {}, ""};
    if (request.target == "/odd") return {42, {}, "x"};
    return {200, {}, "fine"};
  });
  // One exception and four answers that cannot be sent as they are: a line break in a value, a
  // space in a name, an interim status and a status below 100. The client must see a proper 500
  // for each, not a dropped connection.
  for (const char* target : {"/throw", "/inject", "/bad-name", "/informational", "/odd"}) {
    SCOPED_TRACE(target);
    FetchRequest request;
    request.url = url_of(server, target);
    const auto response = fetch(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 500);
    // Written out unchanged, the "/inject" value would end its own line and the client would read
    // Set-Cookie as a field in its own right.
    EXPECT_EQ(find_header(response->headers, "set-cookie"), std::nullopt);
  }
  FetchRequest after;
  after.url = url_of(server, "/fine");
  const auto response = fetch(after);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "fine");
}

TEST(HttpServer, KeepsConnectionsAliveAsTheClientAsks) {
  Arrivals handled;
  Server server = start_or_die({}, [&](const Request& request) {
    handled.arrive();
    return Response{200, {}, request.target};
  });

  // The three requests share this socket, so an early close by the server would make the next send
  // or read throw and fail the test.
  RawConnection kept(server.port());
  for (const char* target : {"/one", "/two", "/three"}) {
    kept.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target));
    const auto response = kept.read_response();
    EXPECT_EQ(response.body(), target);
    EXPECT_TRUE(response.keep_alive());
  }
  // Two requests written at once are answered in order on the same connection.
  kept.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(kept.read_response().body(), "/a");
  const auto last = kept.read_response();
  EXPECT_EQ(last.body(), "/b");
  EXPECT_FALSE(last.keep_alive());
  // This blocks until a byte, the end or a reset arrives, so it also shows that nothing follows
  // the last answer.
  EXPECT_TRUE(kept.closed_by_server());

  // HTTP/1.0 connections close after one answer unless the client asks otherwise, and this request
  // does not ask.
  RawConnection old(server.port());
  old.send("GET /old HTTP/1.0\r\n\r\n");
  const auto response = old.read_response();
  EXPECT_EQ(response.body(), "/old");
  EXPECT_TRUE(old.closed_by_server());
  // Three single requests, two written together and one over HTTP/1.0 make 6, so none was dropped
  // or handled twice.
  EXPECT_EQ(handled.count(), 6);
}

TEST(HttpServer, RefusesRequestsOverTheLimitsWithoutCallingTheHandler) {
  ServerOptions options;
  options.max_body_bytes = 64 * 1024;
  options.max_header_bytes = 4 * 1024;
  Arrivals handled;
  Server server = start_or_die(options, [&](const Request& request) {
    handled.arrive();
    return Response{200, {}, std::to_string(request.body.size())};
  });

  // Through the client: a plain body, and one large enough that the client first asks
  // whether it may send it ("Expect: 100-continue").
  for (const std::size_t size : {std::size_t{64 * 1024 + 1}, std::size_t{3 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    FetchRequest request;
    request.method = "POST";
    request.url = url_of(server, "/upload");
    request.body = std::string(size, 'b');
    const auto response = fetch(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 413);
  }

  // On the wire: a declared length over the limit, answered before the body is read;
  // a chunked body that grows past it; a header block past its own limit; nonsense.
  const struct {
    std::string bytes;
    unsigned status;
  } raw[] = {
      {"POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n" + std::string(10'000, 'z'), 413},
      {"POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8000\r\n" +
           std::string(0x8000, 'c') + "\r\n8000\r\n" + std::string(0x8000, 'c') + "\r\n10\r\n" +
           std::string(0x10, 'c') + "\r\n0\r\n\r\n",
       413},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", 431},
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
  };
  for (const auto& c : raw) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    // A refusal ends the connection, so each case needs a new one.
    RawConnection connection(server.port());
    connection.send(c.bytes);
    const auto response = connection.read_response();
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_FALSE(response.keep_alive());
    EXPECT_TRUE(connection.closed_by_server());
  }
  EXPECT_EQ(handled.count(), 0);

  // A client that asks first gets the go-ahead, then the answer to its body.
  RawConnection asking(server.port());
  asking.send("POST /u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The interim 100 has no body and is read as a response of its own, which leaves the final
  // answer for the next read. Sending the body only afterwards proves that the server did not wait
  // for it first.
  EXPECT_EQ(asking.read_response().result_int(), 100);
  asking.send("12345");
  EXPECT_EQ(asking.read_response().body(), "5");
  EXPECT_EQ(handled.count(), 1);

  // Exactly at the limit is fine.
  FetchRequest at_limit;
  at_limit.method = "POST";
  at_limit.url = url_of(server, "/upload");
  at_limit.body = std::string(64 * 1024, 'b');
  const auto response = fetch(at_limit);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "65536");
}

// A body whose length the two sides could read differently is refused before any
// handler sees it, by both kinds of server, and the connection ends there: nothing
// after it is taken for a request of its own.
TEST(HttpServer, ATransferCodingThatDoesNotEndInChunkedIsRefusedAndCloses) {
  Arrivals handled;
  // Handlers of both servers append here from their own threads, hence the mutex. The list and the
  // lock are declared before the servers because the handlers hold references to them.
  std::vector<std::string> targets;
  std::mutex mutex;
  const auto seen = [&](const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex);
    targets.push_back(target);
  };
  Server plain = start_or_die({}, [&](const Request& request) {
    seen(request.target);
    handled.arrive();
    return Response{200, {}, request.body};
  });
  auto exchanges = Server::start_exchanges({}, [&](std::shared_ptr<Exchange> exchange) {
    seen(exchange->request().target);
    handled.arrive();
    // The callback holds its own shared pointer, which keeps the exchange alive until the outcome
    // arrives, even after the handler has returned. An incomplete body is answered with 400, so it
    // cannot pass for one of the accepted cases.
    exchange->read_body(1024, std::chrono::seconds(5), [exchange](BodyOutcome outcome) {
      exchange->respond(
          Response{outcome == BodyOutcome::kComplete ? 200 : 400, {}, exchange->request().body});
    });
  });
  ASSERT_TRUE(exchanges);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // In the first case a reader going by Content-Length takes "hello" as the body and then finds
  // GET /smuggled as a new request, while one going by Transfer-Encoding sees no such boundary.
  // The last two cases end in chunked, in other letter case or spread over two fields, and must
  // still be accepted.
  const struct {
    std::string head;
    std::string body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello" + smuggled, 400, ""},
      {"Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello" + smuggled, 400, ""},
      {"Transfer-Encoding: gzip\r\n", smuggled, 400, ""},
      {"Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n" + smuggled, 400, ""},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n" + smuggled, 400, ""},
      {"Transfer-Encoding: identity\r\nContent-Length: 0\r\n", smuggled, 400, ""},
      {"Transfer-Encoding: CHUNKED\r\n", "3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "2\r\nxy\r\n0\r\n\r\n", 200, "xy"},
  };
  for (const std::uint16_t port : {plain.port(), exchanges->port()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", port, c.head));
      RawConnection connection(port);
      connection.send("POST /u HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + c.body);
      const auto response = connection.read_response();
      EXPECT_EQ(response.result_int(), c.status);
      if (c.status == 400) {
        EXPECT_FALSE(response.keep_alive());
        EXPECT_TRUE(connection.closed_by_server());
      } else {
        EXPECT_EQ(response.body(), c.answer);
      }
    }
  }
  // Two acceptable cases on each of two servers make 4; the refused ones must not add to it.
  EXPECT_EQ(handled.count(), 4);
  // Both servers are still running here, so the list is read under the same lock the handlers use.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/smuggled"), 0);
}

TEST(HttpServer, ClosesConnectionsIdleLongerThanTheTimeout) {
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(200);
  Server server = start_or_die(options, echo);
  RawConnection silent(server.port());
  // The call waits for the server to act, so no sleep is needed. It is true only if the connection
  // ends without a byte, which means the timeout sends no answer.
  EXPECT_TRUE(silent.closed_by_server());
  RawConnection stalled(server.port());
  // The request stops in the middle of a field name, so the timeout has to cover a half-received
  // header as well as a silent connection.
  stalled.send("GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(stalled.closed_by_server());
}

TEST(HttpServer, RunsHandlersOnSeveralThreadsAtOnce) {
  // Clients, server threads and the number awaited in the handler must be equal. With fewer
  // handlers at once, the first ones would wait out their 10 seconds and answer "alone".
  constexpr int kParallel = 4;
  ServerOptions options;
  options.threads = kParallel;
  Arrivals arrived;
  Server server = start_or_die(options, [&](const Request&) {
    arrived.arrive();
    // Only a server that runs the handlers side by side gets everyone here in time.
    const bool together = arrived.wait_for(kParallel, std::chrono::seconds(10));
    return Response{200, {}, together ? "together" : "alone"};
  });
  // Sized in advance so that each client thread writes its own element without a lock; the joins
  // come before the elements are read.
  std::vector<std::string> bodies(kParallel);
  std::vector<std::thread> clients;
  for (int i = 0; i < kParallel; ++i) {
    clients.emplace_back([&, i] {
      FetchRequest request;
      request.url = url_of(server, "/rendezvous");
      const auto response = fetch(request);
      bodies[i] = response ? response->body : response.error();
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& body : bodies) EXPECT_EQ(body, "together");
}

TEST(HttpServer, ManyClientsAtOnceEachGetTheirOwnAnswer) {
  Server server = start_or_die({}, echo);
  constexpr int kClients = 12;
  constexpr int kRequests = 15;
  // The client threads only count mismatches, and the single check follows once they have all been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int j = 0; j < kRequests; ++j) {
        FetchRequest request;
        request.method = "POST";
        request.url = url_of(server, fmt::format("/c{}/r{}", i, j));
        // The filler grows with the client's number, from 0 to 11000 bytes, so answers swapped
        // between clients would differ in length as well as in text.
        request.body =
            fmt::format("body of {} {}", i, j) + std::string(static_cast<std::size_t>(i * 1000), 'x');
        const auto response = fetch(request);
        // The result is tested first because the later conditions dereference it.
        if (!response || response->status != 200 || response->body != request.body ||
            find_header(response->headers, "x-target") != fmt::format("/c{}/r{}", i, j)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HttpServer, StopFinishesRunningRequestsClosesTheRestAndJoins) {
  constexpr int kInFlight = 3;
  ServerOptions options;
  // There are 3 handler threads for 4 requests, the raw one and 3 from clients, so one request is
  // still without a handler when stop begins.
  options.threads = kInFlight;
  // Far longer than any test may run: stop must not wait for idle connections.
  options.idle_timeout = std::chrono::minutes(30);
  Arrivals entered;
  std::atomic<bool> release{false};
  // Handlers are held until the test releases them, which guarantees that requests are running
  // when stop is called.
  Server server = start_or_die(options, [&](const Request&) {
    entered.arrive();
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Response{200, {}, "finished"};
  });
  const std::uint16_t port = server.port();

  RawConnection idle(port);
  idle.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  // The raw request must occupy a handler before the clients start, or they could take all three
  // threads and the counts below would not hold.
  ASSERT_TRUE(entered.wait_for(1));
  std::vector<zdz::Result<Response>> results(kInFlight, zdz::fail("not run"));
  std::vector<std::thread> clients;
  for (int i = 0; i < kInFlight; ++i) {
    clients.emplace_back([&, i] {
      FetchRequest request;
      request.url = fmt::format("http://127.0.0.1:{}/slow", port);
      results[i] = fetch(request);
    });
  }
  // The raw connection's request is one of the running ones.
  ASSERT_TRUE(entered.wait_for(kInFlight));
  RawConnection half(port);
  half.send("GET /never-finished HTTP/1.1\r\nHo");

  // Stop waits for the running handlers, and those wait for the flag set below, so calling it on
  // this thread would never return.
  std::thread stopper([&] { server.stop(); });
  // Gives stop time to begin while the handlers are still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  stopper.join();
  for (auto& client : clients) client.join();

  // The raw connection's request and two of the clients' had their handlers running;
  // they finish. A request whose handler had not started may be answered or refused,
  // never left hanging.
  const auto first = idle.read_response();
  EXPECT_EQ(first.body(), "finished");
  // The request did not ask to close, so this comes from the server stopping.
  EXPECT_FALSE(first.keep_alive());
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
  int finished = 0;
  for (const auto& result : results) {
    if (result) {
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, "finished");
      EXPECT_EQ(find_header(result->headers, "connection"), "close");
      ++finished;
    } else {
      EXPECT_EQ(result.error().rfind("The request failed: ", 0), 0u) << result.error();
    }
  }
  // Three handlers had started and one belonged to the raw connection, so at least 2 clients must
  // have their answer.
  EXPECT_GE(finished, kInFlight - 1);

  FetchRequest after;
  after.url = fmt::format("http://127.0.0.1:{}/", port);
  const auto refused = fetch(after);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("The request failed: ", 0), 0u) << refused.error();
  server.stop();  // a second stop is harmless
}

TEST(HttpServer, StopAndDestructionWithIdleConnectionsAndNoRequests) {
  ServerOptions options;
  options.idle_timeout = std::chrono::minutes(30);
  // Held by pointer so that the test can destroy the server while both connections are still open,
  // one used once and the other never.
  auto server = std::make_unique<Server>(start_or_die(options, echo));
  RawConnection a(server->port());
  RawConnection b(server->port());
  a.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.read_response().result_int(), 200);
  server.reset();  // the destructor stops and joins
  EXPECT_TRUE(a.closed_by_server());
  EXPECT_TRUE(b.closed_by_server());
}

TEST(HttpServer, ListeningFailuresAreSentences) {
  Server first = start_or_die({}, echo);
  ServerOptions same;
  same.port = first.port();
  const auto taken = Server::start(same, echo);
  ASSERT_FALSE(taken);
  // Only the start of the message is compared, since the rest is the system's own wording.
  // Searching backwards from position 0 can match nowhere but at the beginning.
  EXPECT_EQ(
      taken.error().rfind(fmt::format("The server could not listen on 127.0.0.1 port {}: ", first.port()), 0),
      0u)
      << taken.error();
  const auto taken_checked = Server::start_checked(same, echo);
  ASSERT_FALSE(taken_checked);
  // The checked variant also carries the system's error number, so a caller can recognise a taken
  // port without reading the sentence.
  EXPECT_EQ(taken_checked.error().code, EADDRINUSE);
  EXPECT_EQ(taken_checked.error().message, taken.error());

  ServerOptions named;
  // The address must be numeric: even a name that normally resolves to loopback is refused.
  named.address = "localhost";
  const auto not_an_address = Server::start(named, echo);
  ASSERT_FALSE(not_an_address);
  EXPECT_EQ(not_an_address.error(), "The address localhost is not a valid IP address.");

  // A moved server keeps serving from its new place.
  Server moved = std::move(first);
  FetchRequest request;
  request.url = url_of(moved, "/still");
  const auto response = fetch(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(find_header(response->headers, "x-target"), "/still");
}

}  // namespace
