// The peer address, bodies streamed from files, a stop that a stalled client cannot
// hold, and the client's proxy switch, body cap and failure kinds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/http.hpp"
#include "core/http_messages.hpp"
#include "http_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zdz::http;
using namespace zdz::http::testing;
namespace fs = std::filesystem;

// One file in a temporary folder, opened afresh for each response that sends it.
struct TempFile {
  // Members are initialised in declaration order and path is built from dir, so dir has to stay
  // above path.
  zdz::test_support::TempDir dir{"zdz-http"};
  fs::path path = dir / "body";
  explicit TempFile(std::string_view bytes) { zdz::test_support::put(path, bytes); }
  std::shared_ptr<OpenFile> open() const {
    // Each call makes a descriptor with its own file position, so two responses sending the file
    // at once do not move each other's place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open failed");
    return std::make_shared<OpenFile>(fd);
  }
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Stepping by 7 runs through all 26 letters, and i / 251 shifts the run by one every 251 bytes:
  // index 251 gives (1757 + 1) % 26 = 16, a 'q', where the bare step would give 'p'. The whole
  // repeats after 251 * 26 = 6526 bytes, so a slice that starts a few bytes off compares unequal.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

Server start_or_die(ServerOptions options, Handler handler) {
  auto server = Server::start(std::move(options), std::move(handler));
  // An exception ends the calling test with the server's message; a gtest ASSERT cannot be used
  // here, because it needs a function that returns void.
  if (!server) throw std::runtime_error(server.error());
  return std::move(*server);
}

Response file_response(const TempFile& file, std::uint64_t offset, std::uint64_t length) {
  Response response;
  // The announced length of 1 fits none of the ranges sent here. The checks for 200000 and 0 hold
  // only when the length on the wire comes from the file range, not from this header.
  response.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Length", "1"}};
  response.file = FileBody{file.open(), offset, length};
  return response;
}

TEST(HttpPeer, TheHandlerSeesTheClientAddressAndLoopbackIsRecognised) {
  // Declared before the server, so it is destroyed after it and the handler's reference stays
  // valid while requests can still arrive.
  std::string seen;
  Server server = start_or_die({}, [&](const Request& request) {
    seen = request.peer_address;
    return Response{200, {}, "ok"};
  });
  FetchRequest request;
  request.url = url_of(server, "/");
  ASSERT_TRUE(fetch(request));
  EXPECT_EQ(seen, "127.0.0.1");

  for (const char* yes : {"127.0.0.1", "127.255.3.9", "::1"}) EXPECT_TRUE(is_loopback_address(yes)) << yes;
  for (const char* no : {"", "10.0.0.1", "128.0.0.1", "::", "::2", "localhost", "127.1", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(is_loopback_address(no)) << no;
  }
}

TEST(HttpFileBody, GetStreamsTheRangeHeadSendsOnlyItsLengthAndTheConnectionGoesOn) {
  const std::string bytes = pattern(300'000);
  TempFile file(bytes);
  // Bytes 1000 to 200999 of 300000 leave data on both sides, so a wrong start or a read that runs
  // on to the end of the file shows in the comparison.
  Server server = start_or_die({}, [&](const Request& request) {
    if (request.target == "/empty") return file_response(file, 5, 0);
    return file_response(file, 1000, 200'000);
  });

  // One socket carries all three requests. A stray or missing byte after one response would spoil
  // the reading of the next.
  RawConnection raw(server.port());
  raw.send("GET /part HTTP/1.1\r\nHost: x\r\n\r\n");
  auto got = raw.read_response();
  EXPECT_EQ(got.result_int(), 200u);
  EXPECT_EQ(got[bhttp::field::content_length], "200000");
  EXPECT_EQ(got.body(), bytes.substr(1000, 200'000));

  raw.send("HEAD /part HTTP/1.1\r\nHost: x\r\n\r\n");
  // A HEAD answer announces 200000 bytes that do not follow; a reader that trusted the length
  // would wait for them.
  auto head = raw.read_head_response();
  EXPECT_EQ(head[bhttp::field::content_length], "200000");
  EXPECT_TRUE(head.body().empty());

  // The same connection still answers whole requests after the streamed ones.
  raw.send("GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto empty = raw.read_response();
  EXPECT_EQ(empty[bhttp::field::content_length], "0");
  EXPECT_TRUE(empty.body().empty());
  EXPECT_TRUE(raw.closed_by_server());
}

TEST(HttpFileBody, AFileShorterThanAnnouncedCutsTheConnectionAndTheClientSaysWhere) {
  TempFile file("only ten b");
  // The file holds 10 bytes and the range promises 5000, so the shortfall can no longer be put
  // into a head that has already announced the length.
  Server server = start_or_die({}, [&](const Request&) { return file_response(file, 0, 5000); });
  FetchRequest request;
  request.url = url_of(server, "/");
  const auto result = fetch_checked(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FetchFailure::kBody) << result.error().message;
  // rfind with position 0 tests for a prefix; what follows the prefix is left open.
  EXPECT_EQ(result.error().message.rfind("The request failed: ", 0), 0u);
}

// A client that stops reading a large body must neither hold a thread nor the stop.
TEST(HttpFileBody, AStalledReaderDelaysNeitherOtherClientsNorTheStop) {
  const std::string bytes = pattern(64 * 1024 * 1024);
  TempFile file(bytes);
  ServerOptions options;
  // With a single thread, a transfer that blocked it would make the small requests below run into
  // their 10 second limit.
  options.threads = 1;
  // Far longer than the test, so the idle cut cannot be what frees the connection when the server
  // stops.
  options.idle_timeout = std::chrono::minutes(30);
  Server server = start_or_die(options, [&](const Request& request) {
    if (request.target == "/big") return file_response(file, 0, bytes.size());
    return Response{200, {}, "small"};
  });

  RawConnection stalled(server.port());
  stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 5; ++i) {
    FetchRequest request;
    request.url = url_of(server, "/small");
    request.timeout = std::chrono::seconds(10);
    const auto small = fetch(request);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->body, "small");
  }

  const auto began = std::chrono::steady_clock::now();
  // The stalled connection is still open and most of its 64 MiB unsent, so this measures a stop
  // with a transfer in progress.
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
}

// Past the idle time without taking a byte, a reader loses its connection: it gets what
// the socket buffers held, then the end, never the whole body.
TEST(HttpFileBody, AReaderThatTakesNothingForTheIdleTimeIsCut) {
  const std::string bytes = pattern(64 * 1024 * 1024);
  TempFile file(bytes);
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(200);
  Server server = start_or_die(options, [&](const Request&) { return file_response(file, 0, bytes.size()); });

  RawConnection stalled(server.port());
  stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(
      std::chrono::milliseconds(1500));  // the reader's stall, not a wait for the server
  std::size_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::array<char, 64 * 1024> chunk{};
  // Both guards turn a hang into a failure: the deadline bounds the whole loop, and the readiness
  // check keeps the blocking read_some from waiting without end.
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    ASSERT_TRUE(stalled.readable_within(std::chrono::seconds(10)));
    beast::error_code ec;
    const std::size_t n = stalled.socket().read_some(asio::buffer(chunk), ec);
    // Bytes are added before the error is looked at, and any error counts as the end, whether the
    // connection was closed in order or reset.
    received += n;
    if (ec) break;
  }
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, bytes.size() / 2);
}

// A file the kernel cannot splice to a socket still goes out whole and by range.
TEST(HttpFileBody, AFileThatCannotBeSplicedIsSentByCopy) {
  const fs::path path = "/proc/self/cmdline";
  // Files under /proc report a size of 0, so the length has to be found by reading to the end. The
  // server runs in this same process, so "self" names the same file for both.
  std::string bytes;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char piece[4096];
    for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;)
      bytes.append(piece, static_cast<std::size_t>(n));
    ::close(fd);
  }
  ASSERT_GT(bytes.size(), 4u);
  Server server = start_or_die({}, [&](const Request& request) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open failed");
    Response response;
    // The length is the size less the offset, so both ranges end exactly at the end of the file.
    // With more than 4 bytes required above, "/part" has at least 2 to send.
    const std::uint64_t offset = request.target == "/part" ? 3 : 0;
    response.file = FileBody{std::make_shared<OpenFile>(fd), offset, bytes.size() - offset};
    return response;
  });
  RawConnection raw(server.port());
  for (const auto& [target, offset] : {std::pair{"/whole", 0}, std::pair{"/part", 3}}) {
    raw.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target));
    const auto got = raw.read_response();
    EXPECT_EQ(got.result_int(), 200u) << target;
    EXPECT_EQ(got.body(), bytes.substr(static_cast<std::size_t>(offset))) << target;
  }
}

TEST(HttpClient, IgnoresEveryProxyVariableWhenAsked) {
  Server server = start_or_die({}, [](const Request&) { return Response{200, {}, "direct"}; });
  // A listener that accepts nothing useful: a proxy there could never answer.
  asio::io_context io;
  // Port 0 lets the system choose a free port; once the acceptor is closed, a connection to that
  // port is refused.
  tcp::acceptor dead(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string proxy = fmt::format("http://127.0.0.1:{}", dead.local_endpoint().port());
  dead.close();
  // Both spellings are set, so the result does not hang on which one the client reads. The
  // no_proxy pair is cleared below because it could exempt 127.0.0.1.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  FetchRequest request;
  request.url = url_of(server, "/");
  request.ignore_proxy = true;
  const auto direct = fetch(request);
  request.ignore_proxy = false;
  const auto proxied = fetch_checked(request);
  // Cleared before the first ASSERT, which would return from the test and leave the variables set
  // for later tests in this process.
  for (const char* name : names) ::unsetenv(name);

  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->body, "direct");
  // Without the switch the dead proxy is used, which shows the variables were seen.
  ASSERT_FALSE(proxied);
  EXPECT_EQ(proxied.error().kind, FetchFailure::kNoResponse);
}

TEST(HttpClient, TheBodyCapEndsTheTransferPastItsSize) {
  Server server = start_or_die({}, [](const Request& request) {
    // One body is exactly as long as the cap and the other one byte longer, which fixes the cap as
    // inclusive.
    return Response{200, {}, std::string(request.target == "/at" ? 16384 : 16385, 'x')};
  });
  FetchRequest request;
  request.max_body_bytes = 16384;
  request.url = url_of(server, "/at");
  const auto at = fetch_checked(request);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->body.size(), 16384u);
  request.url = url_of(server, "/over");
  const auto over = fetch_checked(request);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FetchFailure::kBodyTooLarge);
  // The head had arrived before the cap was passed, so the failure still carries the status.
  EXPECT_EQ(over.error().status, 200);
  EXPECT_EQ(over.error().message, fmt::format(kResponseTooLarge, 16384));
}

TEST(HttpClient, NothingListeningAndASilentServerFailBeforeTheHead) {
  asio::io_context io;
  // Nobody calls accept, yet the system completes connections to a listening socket by itself. The
  // client therefore connects and then waits for an answer until its 300 ms are over.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto silent_port = silent.local_endpoint().port();
  // Bound while the silent acceptor still holds its port, so the two ports differ.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto closed_port = closed.local_endpoint().port();
  closed.close();

  FetchRequest request;
  request.timeout = std::chrono::milliseconds(300);
  request.url = fmt::format("http://127.0.0.1:{}/", closed_port);
  const auto refused = fetch_checked(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FetchFailure::kNoResponse);
  request.url = fmt::format("http://127.0.0.1:{}/", silent_port);
  const auto timed_out = fetch_checked(request);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, FetchFailure::kNoResponse);
}

}  // namespace
