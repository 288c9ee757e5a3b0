// The signed cloud upload against a loopback HTTPS server with a test authority: the
// request exactly as sent, progress, the address rules, refusals before any request,
// server answers, a changed source, cancels, and the gate slot on every way out.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "media/assigned_media.hpp"
#include "media/cloud_messages.hpp"
#include "media/media_cloud.hpp"
#include "media/media_cloud_support.hpp"
#include "media/messages.hpp"
#include "media/transfer_gate.hpp"
#include "support/tls_test_server.hpp"

namespace zdz::media {
namespace {

using test_support::TlsTestServer;

// Most tests register a file in the media root, build a request that matches it, run
// media_cloud_upload_flow against the local TLS server, and then check the result, what the server
// received, the recorded progress events and the number of active transfers. add_source has to run
// before request(), which takes its digest and size from bytes_. Progress hooks run on the sending
// thread, so a test can change the file or cancel at an exact byte count. The server keeps
// counting requests for the whole test, so later steps compare against an earlier count.
constexpr std::uint64_t kMiB = 1048576;
const std::string kSourceUrl = "https://cdn.test/show/clip.mp4";

class CloudUploadTest : public testing::MediaFixture {
 protected:
  // The three settings work together: the domain lets the address rule accept the test host, the
  // resolve entry leads that host to the local server, and the authority file makes its
  // certificate verify.
  CloudUploadTest() {
    settings_.endpoint_domain = "r2.test";
    settings_.ca_file = server_.ca_file();
    settings_.resolve = {server_.resolve_entry()};
  }

  // The bytes are kept because request() describes them and the tests compare the received body
  // with them.
  void add_source(std::string bytes) {
    bytes_ = std::move(bytes);
    testing::register_library_file(app_, root(), "Game Media/clip.mp4", bytes_, kSourceUrl);
  }
  fs::path source_path() const { return root() / "Game Media" / "clip.mp4"; }

  // An empty upload_url selects the server's own signed address, so an empty address cannot be
  // tested through this helper. The digest and size are computed on each call and follow bytes_.
  MediaCloudUploadRequest request(std::string upload_url = "") const {
    MediaCloudUploadRequest r;
    r.source_url = kSourceUrl;
    r.upload_url = upload_url.empty() ? server_.url(kTarget) : upload_url;
    r.sha256 = testing::sha(bytes_);
    r.bytes = bytes_.size();
    r.content_type = "video/mp4";
    r.request_id = "req-1";
    return r;
  }

  Result<MediaPathResult> upload(const MediaCloudUploadRequest& r) {
    return media_cloud_upload_flow(app_, events_, r, settings_);
  }

  // As the command runs it with a `cancelId`: claimed, then run until cancelled.
  Result<MediaPathResult> upload_cancellable(const MediaCloudUploadRequest& r, const std::string& id) {
    // The claim is a local, so it stays alive for as long as the runner watches its flag. An id
    // that was already cancelled is refused here, before the flow starts.
    auto claim = claim_cloud_transfer(app_, id);
    if (!claim) return fail(claim.error());
    return run_until_cancelled<MediaPathResult>(
        claim->flag(), [&](auto& arm) { return media_cloud_upload_flow(app_, events_, r, settings_, arm); });
  }

  static constexpr const char* kTarget =
      "/show-bucket/media/clip.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=0ff1ce";

  TlsTestServer server_;
  CloudUploadSettings settings_;
  testing::RecordingEvents events_;
  std::string bytes_;
};

// Bytes run 0, 16, 32, 49 and so on, from (i * 131) >> 3 cut to eight bits. 131 is odd, so the
// sequence repeats only every 2048 bytes, and lost or shifted data shows up in a comparison.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131) >> 3);
  return out;
}

TEST_F(CloudUploadTest, SendsOnePutWithExactlyItsHeadAndTheFileAndReportsProgress) {
  add_source(pattern(3 * kMiB));
  const std::size_t before = active_cloud_transfers(app_);
  auto r = request();
  r.sha256 = testing::upper(r.sha256);  // either case
  auto result = upload(r);
  ASSERT_TRUE(result) << result.error();
  // On success the upload answers with the same path result that the local source file gives, not
  // with anything taken from the server.
  EXPECT_EQ(result->to_json().dump(),
            media_path_result(files::real_file_ops(), source_path()).to_json().dump());
  EXPECT_TRUE(result->ok);
  EXPECT_FALSE(result->reason);
  EXPECT_FALSE(result->count);
  EXPECT_EQ(result->bytes, 3 * kMiB);

  const auto received = server_.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  // The whole head is compared, so one extra header, such as a User-Agent or Expect added by the
  // HTTP client, fails the test. The length is 3 * 1048576 = 3145728.
  EXPECT_EQ(received[0].head, std::string("PUT ") + kTarget +
                                  " HTTP/1.1\r\n"
                                  "Host: bucket.acct.r2.test:" +
                                  std::to_string(server_.port()) +
                                  "\r\n"
                                  "Content-Type: video/mp4\r\n"
                                  "Content-Length: 3145728\r\n\r\n");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of binary data.
  EXPECT_TRUE(received[0].body == bytes_);

  const auto events = events_.payloads();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // "loaded" is a running total, one event per MiB: 1048576, 2097152, then 3145728, which equals
    // the total. The expected text is parsed and dumped so that both sides are formatted alike.
    EXPECT_EQ(events[i].dump(), Json::parse(R"({"requestId":"req-1","phase":"uploading","loaded":)" +
                                            std::to_string((i + 1) * kMiB) + R"(,"total":3145728})")
                                    .dump());
  }
  EXPECT_EQ(events_.names(), std::vector<std::string>(3, "corva-media-transfer-progress"));
  EXPECT_EQ(active_cloud_transfers(app_), before);
}

TEST_F(CloudUploadTest, OnlySignedAddressesOfTheEndpointDomainAreAcceptedBeforeTheSourceIsTouched) {
  // No source is registered: an address that passed would fail at resolution instead.
  bytes_ = "never read";
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string address;
    std::string_view sentence;
  };
  // The first two do not parse as addresses and get their own sentence; the rest parse but break a
  // rule. "evilr2.test" shows that the domain must follow a dot, and "r2.test" alone that a
  // subdomain is required. The last three place the signature name in the wrong case, in a
  // parameter's value and in the fragment, none of which counts.
  const std::vector<Case> cases = {
      {"not an address", kInvalidCloudUploadAddress},
      {"https://", kInvalidCloudUploadAddress},
      {"http://bucket.acct.r2.test/k?X-Amz-Signature=1", kOnlySignedR2},
      {"https://user@bucket.acct.r2.test/k?X-Amz-Signature=1", kOnlySignedR2},
      {"https://:secret@bucket.acct.r2.test/k?X-Amz-Signature=1", kOnlySignedR2},
      {"https://bucket.example.com/k?X-Amz-Signature=1", kOnlySignedR2},
      {"https://r2.test/k?X-Amz-Signature=1", kOnlySignedR2},
      {"https://evilr2.test/k?X-Amz-Signature=1", kOnlySignedR2},
      {"https://bucket.r2.test.evil.com/k?X-Amz-Signature=1", kOnlySignedR2},
      {"https://127.0.0.1/k?X-Amz-Signature=1", kOnlySignedR2},
      {"https://bucket.acct.r2.test/k", kOnlySignedR2},
      {"https://bucket.acct.r2.test/k?x-amz-signature=1", kOnlySignedR2},
      {"https://bucket.acct.r2.test/k?X-Amz-Credential=X-Amz-Signature", kOnlySignedR2},
      {"https://bucket.acct.r2.test/k#X-Amz-Signature=1", kOnlySignedR2},
  };
  const std::size_t before = active_cloud_transfers(app_);
  for (const Case& c : cases) {
    auto result = upload(request(c.address));
    ASSERT_FALSE(result) << c.address;
    EXPECT_EQ(result.error(), c.sentence) << c.address;
    // A refused address must leave the gate as it was, or a few bad requests would block later
    // work.
    EXPECT_EQ(active_cloud_transfers(app_), before) << c.address;
  }
  EXPECT_EQ(server_.count(), 0u);
  EXPECT_TRUE(events_.payloads().empty());
}

TEST_F(CloudUploadTest, SignatureNamesAreComparedAfterPercentDecoding) {
  struct Case {
    const char* query;
    bool accepted;
  };
  // %53 is "S" and %2D is "-", so those names match once decoded, and a name without "=" counts
  // too. The query is split at "=" before decoding: "X-Amz-Signature%3D1" is therefore one name,
  // "X-Amz-Signature=1", and does not match.
  for (const Case c :
       {Case{"X-Amz-Signature=1", true}, Case{"a=1&X-Amz-%53ignature=2", true},
        Case{"X%2DAmz%2DSignature", true}, Case{"X-Amz-Signature", true}, Case{"X-Amz-Signatures=1", false},
        Case{"X-Amz-Signature%3D1", false}, Case{"x-amz-signature=1", false}, Case{"", false}}) {
    auto address = url::parse(std::string("https://b.r2.test/k?") + c.query);
    ASSERT_TRUE(address) << c.query;
    EXPECT_EQ(has_signature_param(*address), c.accepted) << c.query;
  }

  add_source(pattern(1000));
  // Decoding serves the check alone. The request line must still carry %53, because the server
  // verifies the text it receives.
  auto result = upload(request(server_.url("/b/k?X-Amz-%53ignature=2")));
  ASSERT_TRUE(result) << result.error();
  const auto received = server_.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].head.starts_with("PUT /b/k?X-Amz-%53ignature=2 HTTP/1.1\r\n")) << received[0].head;
}

// A presigned address is signed over its path as written; folding "." or ".." parts
// would send it where its signature no longer holds.
TEST_F(CloudUploadTest, ThePathAndQueryGoOutExactlyAsGiven) {
  add_source(pattern(1000));
  // The targets cover plain, encoded and trailing dot segments, a lower-case escape (%2f), an
  // escape that needs none (%41 is "A") and bare quotes. A client that normalises addresses would
  // rewrite at least one part of each.
  for (const std::string target : {"/show-bucket/a/../b.mp4?X-Amz-Signature=1",
                                   "/show-bucket/./a/%2E%2E/b%2fc.mp4?x=%41&X-Amz-Signature=2",
                                   "/show-bucket/a/..?X-Amz-Signature=3&y='z'"}) {
    // Requests from earlier rounds stay in the server's list, so each round waits for one more
    // than it found.
    const std::size_t before = server_.count();
    auto result = upload(request(server_.url(target)));
    ASSERT_TRUE(result) << target << ": " << result.error();
    const auto received = server_.wait_for(before + 1);
    ASSERT_EQ(received.size(), before + 1);
    const std::string& head = received.back().head;
    // Cuts the head at its first line break, leaving the request line for an exact comparison.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "PUT " + target + " HTTP/1.1");
  }
}

TEST_F(CloudUploadTest, ABadDigestSizeOrContentTypeIsRefusedBeforeAnyRequest) {
  add_source(pattern(5000));
  const std::size_t before = active_cloud_transfers(app_);
  struct Case {
    std::function<void(MediaCloudUploadRequest&)> change;
    std::string_view sentence;
  };
  // A size of 5001 or 4999 does not match the 5000-byte file. The content types would break the
  // request head: CR LF would start a second header, and the other two hold control characters.
  // The explicit length 11 keeps the NUL and the "x" after it; without it the string would end at
  // "video/mp4" and be valid.
  const std::vector<Case> cases = {
      // The resolution already holds the file to the size it is given.
      {[](auto& r) { r.bytes += 1; }, kAssignedFileMissing},
      {[](auto& r) { r.bytes -= 1; }, kAssignedFileMissing},
      {[](auto& r) { r.content_type = "video/mp4\r\nX-Injected: 1"; }, kCloudUploadInterrupted},
      {[](auto& r) { r.content_type = std::string("video/mp4\0x", 11); }, kCloudUploadInterrupted},
      {[](auto& r) { r.content_type = "video/\x01mp4"; }, kCloudUploadInterrupted},
  };
  for (const Case& c : cases) {
    auto r = request();
    c.change(r);
    auto result = upload(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.sentence);
    EXPECT_EQ(active_cloud_transfers(app_), before);
  }
  // A digest of another length is not the described file: it cannot even resolve.
  auto r = request();
  // Leaves 63 digits. Only the failure is asserted, not which sentence it gives.
  r.sha256 = r.sha256.substr(1);
  ASSERT_FALSE(upload(r));
  // Checked before the tabbed upload below, which does reach the server.
  EXPECT_EQ(server_.count(), 0u);
  // A tab is a valid part of a header value.
  auto tabbed = request();
  tabbed.content_type = "video/mp4;\tcodecs=avc1";
  EXPECT_TRUE(upload(tabbed));
}

TEST_F(CloudUploadTest, ServerAnswersAreReportedWithoutFollowingAndBreaksAsInterrupted) {
  add_source(pattern(2 * kMiB));
  // The code is appended to the sentence, and a redirect is treated like any other refusal.
  for (int code : {307, 403, 500}) {
    server_.set_mode(TlsTestServer::Mode::kAnswer, code);
    auto result = upload(request());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(kCloudUploadHttp) + std::to_string(code));
  }
  EXPECT_EQ(server_.count(), 3u);  // the Location of 307 was not followed

  // The connection breaks without a status, so there is no code to report and the general sentence
  // is used.
  server_.set_mode(TlsTestServer::Mode::kReset);
  auto reset = upload(request());
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), kCloudUploadInterrupted);

  // A server the client cannot trust is no answer either.
  settings_.ca_file.clear();
  // The server would now answer 200, so the failure below can come only from the certificate,
  // which no longer has its authority file.
  server_.set_mode(TlsTestServer::Mode::kAnswer, 200);
  auto untrusted = upload(request());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), kCloudUploadInterrupted);
  EXPECT_EQ(active_cloud_transfers(app_), 0u);
}

TEST_F(CloudUploadTest, AFileChangedWhileSentOrAfterItsLastChunkIsNeverSuccess) {
  add_source(pattern(3 * kMiB));
  // The hook runs after the first MiB is reported and before the next is sent. It changes only the
  // file's times, so the bytes still match the digest, and the change must be noticed from the
  // file's metadata.
  events_.on_event([&](const Json& event) {
    if (event["loaded"] == kMiB) testing::touch(source_path(), 1'000'000);
  });
  auto during = upload(request());
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), kCloudUploadInterrupted);

  // The last chunk passed its check; the file changes before the answer is checked.
  testing::register_library_file(app_, root(), "Game Media/clip.mp4", bytes_, kSourceUrl);
  // Fires when loaded reaches 3145728, after the last chunk. No later chunk is left to notice the
  // change, so the check after the answer must, and it reports a different sentence.
  events_.on_event([&](const Json& event) {
    if (event["loaded"] == event["total"]) testing::touch(source_path(), 2'000'000);
  });
  auto after = upload(request());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), kMediaSourceChanged);
  EXPECT_EQ(active_cloud_transfers(app_), 0u);
}

TEST_F(CloudUploadTest, ACancelMidBodyOrWhileWaitingEndsAtOnceAndFreesTheGate) {
  // Four chunks, so three are still unsent when the first event cancels.
  add_source(pattern(4 * kMiB));
  {
    auto id = prepare_cloud_transfer(app_);
    ASSERT_TRUE(id);
    // The cancel comes from inside the upload's own progress call, so it must not wait for the
    // upload to end.
    events_.on_event([&](const Json& event) {
      if (event["loaded"] == kMiB) {
        EXPECT_TRUE(cancel_cloud_transfer(app_, *id));
      }
    });
    auto result = upload_cancellable(request(), *id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kUploadCanceled);
    // No chunk was read after the cancel.
    EXPECT_EQ(events_.payloads().size(), 1u);
    EXPECT_EQ(active_cloud_transfers(app_), 0u);
    // Switching the testing mode on and off again shows that the gate is usable, and leaves it
    // open for the next block.
    EXPECT_TRUE(set_local_playback_testing(app_, true));
    EXPECT_TRUE(set_local_playback_testing(app_, false));
  }
  {
    // The old hook refers to the id of the block that has just ended, so it must be removed before
    // another upload sends events.
    events_.on_event({});
    // The server takes the request and never answers, so the upload can end only through the
    // cancel.
    server_.set_mode(TlsTestServer::Mode::kSilent);
    auto id = prepare_cloud_transfer(app_);
    ASSERT_TRUE(id);
    // The first block's upload may already be counted, so the canceller waits for one request more
    // than this.
    const std::size_t seen = server_.count();
    std::thread canceller([&] {
      server_.wait_for(seen + 1);
      (void)cancel_cloud_transfer(app_, *id);
    });
    auto result = upload_cancellable(request(), *id);
    // Joined before any ASSERT can leave the block, since destroying a joinable thread ends the
    // process.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kUploadCanceled);
    EXPECT_EQ(active_cloud_transfers(app_), 0u);
    EXPECT_TRUE(set_local_playback_testing(app_, true));
    EXPECT_TRUE(set_local_playback_testing(app_, false));
  }
  {
    // Prepared and cancelled before the command: no work at all; a second claim of
    // one id is refused the same way.
    auto id = prepare_cloud_transfer(app_);
    ASSERT_TRUE(id);
    ASSERT_TRUE(cancel_cloud_transfer(app_, *id));
    // An unchanged count proves that the cancelled id stopped the work before a connection was
    // made.
    const std::size_t seen = server_.count();
    auto result = upload_cancellable(request(), *id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kUploadCanceled);
    EXPECT_EQ(server_.count(), seen);
  }
}

// The program's exit ends a running upload as its cancel does, whether it is sending
// the body or waiting for the answer: the cancel's sentence, at once, no chunk read
// after it, the gate slot freed, and nothing written beside the source. An upload begun
// after the exit is cancelled too. The exit, once begun, stays begun for the
// process, so each case runs in a child started afresh (the server and its threads
// are made in the child, never inherited by a fork).
TEST_F(CloudUploadTest, TheExitEndsARunningUploadAsItsCancelDoes) {
  // In this style the child runs the test again from its start instead of continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  add_source(pattern(4 * kMiB));
  // Lists every path below the media root, sorted because directory iteration has no fixed order.
  // A temporary file left beside the source would show up as a difference.
  const auto library = [this] {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root())) out.push_back(entry.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = library();
  // Failures are returned as text because the assertions of a death-test child do not reach the
  // parent; the parent sees only its exit code and error output.
  const auto exit_during = [&](bool while_waiting) -> std::string {
    std::optional<Result<MediaPathResult>> result;
    std::chrono::steady_clock::time_point asked;
    if (while_waiting) {
      server_.set_mode(TlsTestServer::Mode::kSilent);
      // The upload blocks while the server is silent, so it runs on its own thread and this one
      // asks for the exit. The join below must come before the result is read.
      std::thread uploading([&] { result.emplace(upload(request())); });
      server_.wait_for(1);
      asked = std::chrono::steady_clock::now();
      cancel_transfers_for_exit(states());
      uploading.join();
    } else {
      // Here the exit is asked for on the sending thread, between the first chunk and the second.
      events_.on_event([&](const Json& event) {
        if (event["loaded"] == kMiB) {
          asked = std::chrono::steady_clock::now();
          cancel_transfers_for_exit(states());
        }
      });
      result.emplace(upload(request()));
      // The hook fired on the first event, so a second one would mean that the body went on after
      // the exit.
      if (events_.payloads().size() != 1u) return "a chunk was read after the exit";
    }
    // Five seconds is a generous bound that still separates ending at once from waiting for the
    // server or a timeout.
    if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(5)) return "the exit waited";
    if (*result) return "the upload succeeded";
    if (result->error() != kUploadCanceled) return "answered: " + result->error();
    if (active_cloud_transfers(app_) != 0u) return "the gate slot stayed taken";
    if (!set_local_playback_testing(app_, true) || !set_local_playback_testing(app_, false))
      return "the gate stayed closed";
    if (library() != before) return "the library changed";
    if (testing::sha(test_support::slurp(source_path())) != testing::sha(bytes_)) return "the source changed";
    // No new cancel is asked for, so this refusal shows that the exit state persists and covers
    // uploads that start later.
    auto late = upload(request());
    if (late || late.error() != kUploadCanceled) return "an upload begun after the exit ran";
    return "ended as cancelled";
  };
  for (bool while_waiting : {false, true}) {
    // Passes only if the child exits with 0 and prints the one good outcome, so any other returned
    // text appears in the failure message. std::_Exit runs no destructors and flushes nothing,
    // hence the explicit flush before it.
    EXPECT_EXIT(
        {
          const std::string outcome = exit_during(while_waiting);
          std::fprintf(stderr, "outcome: %s\n", outcome.c_str());
          std::fflush(stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "outcome: ended as cancelled")
        << (while_waiting ? "waiting for the answer" : "sending the body");
  }
}

TEST_F(CloudUploadTest, LocalPlaybackTestingPausesUploads) {
  add_source(pattern(100));
  // Turned on while no transfer is active. The upload is then refused outright rather than queued,
  // and the server sees no request.
  ASSERT_TRUE(set_local_playback_testing(app_, true));
  auto result = upload(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kTransfersPaused);
  ASSERT_TRUE(set_local_playback_testing(app_, false));
  EXPECT_EQ(server_.count(), 0u);
  EXPECT_EQ(active_cloud_transfers(app_), 0u);
}

TEST(CloudUploadRequest, ReadsTheObjectOrExactlyEightValues) {
  // Only the first five fields are required in an object. The optional ones stay empty, and the
  // unknown "extra" is ignored.
  auto object = MediaCloudUploadRequest::read_json(
      Json::parse(R"({"sourceUrl":"s","uploadUrl":"u","sha256":"h","bytes":5,"contentType":"c","extra":1})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->bytes, 5u);
  EXPECT_FALSE(object->cancel_id);
  // The array is read by position: source address, upload address, digest, size, content type,
  // native track, request id, cancel id. The track is kept as the JSON it came in.
  auto array = MediaCloudUploadRequest::read_json(Json::parse(R"(["s","u","h",5,"c",{"id":1},"r","x"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->cancel_id, "x");
  EXPECT_EQ(array->native_track->dump(), R"({"id":1})");
  // The same five values are enough as an object, but an array must have all eight.
  EXPECT_FALSE(MediaCloudUploadRequest::read_json(Json::parse(R"(["s","u","h",5,"c"])")));
  EXPECT_FALSE(MediaCloudUploadRequest::read_json(
      Json::parse(R"({"sourceUrl":"s","uploadUrl":"u","sha256":"h","contentType":"c"})")));
  // The size is unsigned, so -1 has to be refused while reading and not turned into a huge number.
  EXPECT_FALSE(MediaCloudUploadRequest::read_json(
      Json::parse(R"({"sourceUrl":"s","uploadUrl":"u","sha256":"h","bytes":-1,"contentType":"c"})")));
}

}  // namespace
}  // namespace zdz::media
