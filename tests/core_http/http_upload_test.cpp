// The streamed request body against a loopback HTTPS server whose certificate comes
// from a test authority: the exact request on the wire, the body as produced, fixed
// length, redirects not followed, and every way the exchange can break.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/http.hpp"
#include "support/tls_test_server.hpp"

namespace zdz::http {
namespace {

using test_support::TlsTestServer;

// A producer of the given pieces, then the end.
BodyProducer pieces_of(std::vector<std::string> pieces) {
  // The pair holds the pieces and the index of the next one. It is shared, so copies of the
  // producer continue from one position instead of starting again.
  auto state = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(pieces), 0);
  return [state]() -> Result<std::optional<std::string>> {
    // An empty optional inside a successful Result marks the end of the body; a failed Result
    // would mean that the body broke.
    if (state->second == state->first.size()) return std::optional<std::string>();
    return std::optional<std::string>(state->first[state->second++]);
  };
}

StreamedRequest upload_to(const TlsTestServer& server, std::vector<std::string> pieces) {
  StreamedRequest request;
  request.url = server.url("/bucket/key.mp4?X-Amz-Signature=abc&x=%20y");
  request.headers = {{"Content-Type", "video/mp4"}};
  // Summed before the move below, which takes the pieces away. For the first test this gives
  // 700000 + 600000 + 3 = 1300003.
  for (const auto& piece : pieces) request.length += piece.size();
  request.body = pieces_of(std::move(pieces));
  request.timeout = std::chrono::seconds(60);
  request.ca_file = server.ca_file();
  // Names under .test are reserved and not found in public DNS, so the request has to bring the
  // server's address with it.
  request.resolve = {server.resolve_entry()};
  return request;
}

TEST(HttpUpload, SendsExactlyTheHeadAndTheProducedBodyWithAFixedLength) {
  TlsTestServer server;
  // Over a mebibyte, where the library would otherwise ask "Expect: 100-continue".
  const std::vector<std::string> pieces = {std::string(700'000, 'a'), std::string(600'000, 'b'), "end"};
  auto status = send_streamed(upload_to(server, pieces));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 200);
  const auto received = server.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  // The whole head is compared, so any header the client added by itself would fail the test, as
  // would a re-encoded query.
  EXPECT_EQ(received[0].head,
            "PUT /bucket/key.mp4?X-Amz-Signature=abc&x=%20y HTTP/1.1\r\n"
            "Host: bucket.acct.r2.test:" +
                std::to_string(server.port()) +
                "\r\n"
                "Content-Type: video/mp4\r\n"
                "Content-Length: 1300003\r\n\r\n");
  EXPECT_EQ(received[0].body, pieces[0] + pieces[1] + pieces[2]);
}

TEST(HttpUpload, AnyStatusIsTheAnswerAndRedirectsAreNotFollowed) {
  TlsTestServer server;
  for (int code : {307, 403, 500}) {
    server.set_mode(TlsTestServer::Mode::kAnswer, code);
    auto status = send_streamed(upload_to(server, {"body"}));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, code);
  }
  // Three sends make three requests; a followed 307 would have added another.
  EXPECT_EQ(server.count(), 3u);
}

TEST(HttpUpload, ABodyThatFailsOrMissesItsLengthEndsTheRequest) {
  TlsTestServer server;
  {
    auto request = upload_to(server, {"abc"});
    request.body = []() -> Result<std::optional<std::string>> { return fail("the file changed"); };
    auto status = send_streamed(request);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, StreamedFailure::kBody);
    // The producer's own text reaches the caller unchanged.
    EXPECT_EQ(status.error().message, "the file changed");
  }
  {
    auto request = upload_to(server, {"abc"});
    request.length = 10;  // the producer ends after three bytes
    auto status = send_streamed(request);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, StreamedFailure::kBody);
  }
  {
    auto request = upload_to(server, {"abc", "def"});
    // "abc" leaves room for one byte, and "def" would bring the body to six.
    request.length = 4;  // the producer gives more than announced
    auto status = send_streamed(request);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, StreamedFailure::kBody);
  }
}

TEST(HttpUpload, UntrustedCertificatesResetsAndBadFieldsAreFailures) {
  TlsTestServer server;
  {
    auto request = upload_to(server, {"abc"});
    request.ca_file.clear();  // the system's authorities know nothing of the test one
    auto status = send_streamed(request);
    ASSERT_FALSE(status);
    // The TLS handshake fails before any HTTP answer, which is why this is the same kind as a
    // reset connection.
    EXPECT_EQ(status.error().kind, StreamedFailure::kNoResponse);
  }
  {
    server.set_mode(TlsTestServer::Mode::kReset);
    auto status = send_streamed(upload_to(server, {std::string(4 << 20, 'x')}));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, StreamedFailure::kNoResponse);
  }
  {
    auto request = upload_to(server, {"abc"});
    // Sent as it stands, the line break would end this field and start a second header, so the
    // value is refused as an invalid request.
    request.headers = {{"Content-Type", "text/plain\r\nX-Injected: 1"}};
    auto status = send_streamed(request);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, StreamedFailure::kInvalidRequest);
  }
}

TEST(HttpUpload, AnAbortEndsAWaitForAnAnswerAtOnce) {
  TlsTestServer server;
  server.set_mode(TlsTestServer::Mode::kSilent);
  FetchAbort abort;
  std::thread canceller([&] {
    // Waiting until the server has the request makes the abort fall into the wait for an answer,
    // not into the connecting or sending.
    server.wait_for(1);
    abort.abort();
  });
  const auto started = std::chrono::steady_clock::now();
  auto status = send_streamed(upload_to(server, {"whole body"}), &abort);
  // Joined before the first ASSERT: returning from the test with a joinable thread would terminate
  // the program.
  canceller.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, StreamedFailure::kCancelled);
  // Half of the 60 second timeout set by upload_to, so running into that timeout cannot pass for
  // an abort.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Tripped before it starts, nothing is sent.
  auto again = send_streamed(upload_to(server, {"x"}), &abort);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StreamedFailure::kCancelled);
  // The abort stays tripped after its first use, and the count still at one shows that the second
  // upload did not reach the server.
  EXPECT_EQ(server.count(), 1u);
}

}  // namespace
}  // namespace zdz::http
