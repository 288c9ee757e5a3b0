// The streamed GET: the body arrives in frames, a status the receiver does not want
// stops the transfer, redirects are followed only as far as allowed, a receiver's
// error ends it, and an abort tripped before the start sends nothing.

#include <gtest/gtest.h>

#include <atomic>

#include "core/http.hpp"
#include "core/http_messages.hpp"
#include "http_fixture.hpp"

namespace {

using namespace zdz::http;
using namespace zdz::http::testing;

// What one transfer delivered, filled in by the callbacks of receiver_for. The frame count tells a
// body that came in pieces from one handed over whole.
struct Received {
  int status = 0;
  bool called = false;
  std::string body;
  int frames = 0;
};

// The callbacks keep a reference to the record, so it must outlive the receiver and the transfer.
// Use a new record for each transfer, because a second announcement on the same one fails the
// test.
BodyReceiver receiver_for(Received& got, bool want_body = true) {
  BodyReceiver receiver;
  receiver.on_response = [&got, want_body](int status, const Headers&) -> zdz::Result<bool> {
    EXPECT_FALSE(got.called) << "the response is announced once";
    got.called = true;
    got.status = status;
    // False tells the transfer that the body is not wanted, so for any status but 200 on_data
    // should never run.
    return want_body && status == 200;
  };
  receiver.on_data = [&got](std::string_view bytes) -> zdz::Result<void> {
    got.body.append(bytes);
    ++got.frames;
    return {};
  };
  return receiver;
}

TEST(HttpStream, BodiesStatusesAndRedirects) {
  // The odd 7 bytes keep the size off any round block boundary, so a lost or repeated last piece
  // would show. The handler refers to this string, so it is declared before the server.
  const std::string big(3 * 1024 * 1024 + 7, 'z');
  std::atomic<int> requests{0};
  auto server = Server::start({}, [&](const Request& request) {
    ++requests;
    if (request.target == "/big") return Response{200, {}, big};
    if (request.target == "/empty") return Response{204, {}, ""};
    if (request.target == "/hop") return Response{302, {{"Location", "/big"}}, "moved"};
    if (request.target.rfind("/loop", 0) == 0) return Response{302, {{"Location", "/loop"}}, ""};
    return Response{404, {}, "nothing here"};
  });
  ASSERT_TRUE(server) << server.error();
  StreamOptions options;
  options.timeout = std::chrono::seconds(30);
  options.max_redirects = 10;

  Received big_got;
  auto big_receiver = receiver_for(big_got);
  auto fetched = fetch_to(url_of(*server, "/big"), {}, options, big_receiver);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body_bytes, big.size());
  EXPECT_EQ(big_got.body, big);
  EXPECT_GT(big_got.frames, 1) << "the body comes in frames";

  Received missing;
  auto missing_receiver = receiver_for(missing);
  auto not_found = fetch_to(url_of(*server, "/missing"), {}, options, missing_receiver);
  ASSERT_TRUE(not_found) << not_found.error();
  EXPECT_EQ(not_found->status, 404);
  // The server did send "nothing here", so an empty record shows that the receiver's refusal was
  // respected.
  EXPECT_TRUE(missing.body.empty()) << "an unwanted body is not read";

  Received empty;
  auto empty_receiver = receiver_for(empty, true);
  auto no_content = fetch_to(url_of(*server, "/empty"), {}, options, empty_receiver);
  ASSERT_TRUE(no_content);
  EXPECT_TRUE(empty.called) << "an empty body is announced too";
  EXPECT_EQ(no_content->status, 204);

  Received hopped;
  auto hop_receiver = receiver_for(hopped);
  auto redirected = fetch_to(url_of(*server, "/hop"), {}, options, hop_receiver);
  ASSERT_TRUE(redirected);
  // Had the 302 been announced as well, the receiver's check for a single announcement would have
  // failed, and its "moved" text would stand before the expected bytes.
  EXPECT_EQ(hopped.body, big) << "only the final response's body is handed over";

  Received looped;
  auto loop_receiver = receiver_for(looped);
  // The counter already includes the earlier transfers, so only the difference belongs to the
  // loop.
  const int before = requests.load();
  auto endless = fetch_to(url_of(*server, "/loop"), {}, options, loop_receiver);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().rfind("The request failed: ", 0), 0u) << endless.error();
  // The first request plus the 10 redirects allowed by max_redirects make 11.
  EXPECT_EQ(requests.load() - before, 11) << "ten redirects are followed, no more";
}

TEST(HttpStream, ReceiverErrorsAndAnEarlyAbortEndTheTransfer) {
  std::atomic<int> requests{0};
  auto server = Server::start({}, [&](const Request&) {
    ++requests;
    return Response{200, {}, std::string(1 << 20, 'a')};
  });
  ASSERT_TRUE(server);
  StreamOptions options;
  options.timeout = std::chrono::seconds(30);

  BodyReceiver refusing;
  // The body must be accepted here, or on_data would never get the chance to fail.
  refusing.on_response = [](int, const Headers&) -> zdz::Result<bool> { return true; };
  refusing.on_data = [](std::string_view) -> zdz::Result<void> {
    return zdz::fail("No space left on device");
  };
  auto full = fetch_to(url_of(*server, "/"), {}, options, refusing);
  ASSERT_FALSE(full);
  // The receiver's own text comes back unchanged, without the "The request failed: " that the
  // redirect loop gets, so a caller can tell a local failure from one on the network.
  EXPECT_EQ(full.error(), "No space left on device");

  FetchAbort abort;
  auto waker = abort.waker();
  // Trips the abort before the transfer exists, so fetch_to has to notice a state already set, not
  // just a wake-up during the transfer.
  waker();
  EXPECT_TRUE(abort.aborted());
  // The refused transfer above already reached the server, so the count is compared with this
  // value and not with zero.
  const int before = requests.load();
  Received got;
  auto receiver = receiver_for(got);
  auto cancelled = fetch_to(url_of(*server, "/"), {}, options, receiver, &abort);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kRequestCancelled);
  EXPECT_EQ(requests.load(), before) << "nothing is sent";
  EXPECT_FALSE(got.called);
}

}  // namespace
