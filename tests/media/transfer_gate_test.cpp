// The media transfer gate against local playback testing, and the cloud transfer
// registry with its claim and its cancel that wakes a transfer waiting on the network.

#include "media/transfer_gate.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/http.hpp"
#include "media/messages.hpp"
#include "media_test_support.hpp"

namespace zdz::media {
namespace {

using testing::MediaFixture;
using testing::read_file;

// Playback testing is switched on and off through a marker file, and these tests compare that file
// with the count of active transfers.
class Gate : public MediaFixture {
 protected:
  // Switches testing off even when a test stops early. The result is ignored because one test
  // leaves the data folder unusable, and then this call may fail.
  ~Gate() override { (void)set_local_playback_testing(app_, false); }
  fs::path marker() const { return local() / "local-playback-test"; }
};

// Whichever side is active refuses the other: with testing on, no transfer can enter, and with a
// transfer running, testing cannot be switched on. Setting the state it already has is not an
// error.
TEST_F(Gate, PlaybackTestingAndTransfersExcludeEachOther) {
  const std::size_t before = active_cloud_transfers(app_);
  ASSERT_EQ(before, 0u);
  ASSERT_TRUE(set_local_playback_testing(app_, true));
  ASSERT_TRUE(set_local_playback_testing(app_, true));
  EXPECT_EQ(read_file(marker()), "local-playback-test-v1");

  auto refused = enter_cloud_transfer(app_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTransfersPaused);
  // A refused entry must not be counted, or testing could later be blocked by a transfer that
  // never ran.
  EXPECT_EQ(active_cloud_transfers(app_), before);

  ASSERT_TRUE(set_local_playback_testing(app_, false));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(set_local_playback_testing(app_, false)) << "switching off twice is no error";

  {
    auto slot = enter_cloud_transfer(app_);
    ASSERT_TRUE(slot);
    EXPECT_EQ(active_cloud_transfers(app_), before + 1);
    auto busy = set_local_playback_testing(app_, true);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), kWaitForTransfers);
    EXPECT_FALSE(fs::exists(marker()));
    // Both the moved-from slot and the new one are destroyed at the end of this block, but only
    // one of them may give the place back.
    CloudTransferSlot moved = std::move(*slot);
  }
  EXPECT_EQ(active_cloud_transfers(app_), before) << "the slot is given back once";
  // The count is already 0 here. It is unsigned, so a plain decrement would wrap round to a huge
  // number and testing could not be switched on again.
  release_cloud_transfer_slot(app_);
  release_cloud_transfer_slot(app_);
  EXPECT_EQ(active_cloud_transfers(app_), 0u) << "more releases than entries stay at zero";
}

TEST_F(Gate, MarkerProblemsHaveTheirSentences) {
  // If the marker's folder cannot be found, there is no way to tell whether testing is on, so
  // entering a transfer is refused as well.
  app_.local_data_dir = []() -> Result<fs::path> { return fail("no folder"); };
  auto unlocated = enter_cloud_transfer(app_);
  ASSERT_FALSE(unlocated);
  EXPECT_EQ(unlocated.error(), kCannotLocatePlayback);
  EXPECT_EQ(set_local_playback_testing(app_, true).error(), kCannotLocatePlayback);

  // The marker's folder is a file: nothing can be written there.
  testing::write_file(home_.path() / "blocked", "x");
  app_.local_data_dir = [this]() -> Result<fs::path> { return home_.path() / "blocked"; };
  EXPECT_EQ(set_local_playback_testing(app_, true).error(), kCannotSavePlayback);
}

class Registry : public MediaFixture {};

TEST_F(Registry, PreparesAtMost128AndClaimsOnce) {
  std::vector<std::string> ids;
  for (;;) {
    auto id = prepare_cloud_transfer(app_);
    if (!id) {
      EXPECT_EQ(id.error(), kTooManyTransfers);
      break;
    }
    ASSERT_EQ(id->size(), 36u);
    ids.push_back(*id);
    // Ends the loop if the limit is not enforced, which would otherwise let it run on without end.
    ASSERT_LE(ids.size(), kMaxCloudTransfers);
  }
  EXPECT_EQ(ids.size(), kMaxCloudTransfers);
  ASSERT_TRUE(cancel_cloud_transfer(app_, ids.back()));
  ids.pop_back();
  auto again = prepare_cloud_transfer(app_);
  ASSERT_TRUE(again) << "a cancel frees a place";
  ids.push_back(*again);

  // Cancelling an unknown id succeeds, so a caller may cancel twice or too late. It does not make
  // the id claimable.
  EXPECT_TRUE(cancel_cloud_transfer(app_, "never-prepared"));
  EXPECT_TRUE(cancel_cloud_transfer(app_, "never-prepared"));
  EXPECT_EQ(claim_cloud_transfer(app_, "never-prepared").error(), kUploadCanceled);

  {
    // The claim holds the id for as long as the object lives, hence the block around it.
    auto claim = claim_cloud_transfer(app_, ids[0]);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim_cloud_transfer(app_, ids[0]).error(), kUploadCanceled) << "one claim per id";
    auto ran = run_until_cancelled<int>(claim->flag(), [](auto&&) -> Result<int> { return 7; });
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, 7);
  }
  // The claim's end dropped the id, so a place is free again.
  auto freed = prepare_cloud_transfer(app_);
  ASSERT_TRUE(freed);
  ids.push_back(*freed);

  ASSERT_TRUE(cancel_cloud_transfer(app_, ids[1]));
  EXPECT_EQ(claim_cloud_transfer(app_, ids[1]).error(), kUploadCanceled)
      << "a cancelled id cannot be claimed";

  // With a flag that is already cancelled, the work must not start at all.
  auto flag = std::make_shared<TransferCancelFlag>();
  flag->cancel();
  bool started = false;
  auto early = run_until_cancelled<int>(*flag, [&](auto&&) -> Result<int> {
    started = true;
    return 1;
  });
  EXPECT_EQ(early.error(), kUploadCanceled);
  EXPECT_FALSE(started);

  // The list still holds ids that are already gone, which is fine because cancelling an unknown id
  // succeeds.
  for (const auto& id : ids) ASSERT_TRUE(cancel_cloud_transfer(app_, id));
}

// A listening socket that is never accepted: connections complete and then hear nothing.
struct SilentServer {
  int fd = -1;
  std::uint16_t port = 0;
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0 from the initialisation, so the system picks a free one, and getsockname
    // reads it back after the bind.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
      std::abort();
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

// The transfer runs on a second thread and blocks waiting for a reply that never comes. The test
// waits until it has connected, cancels it from outside and checks that it ends promptly with the
// cancel message.
TEST_F(Registry, ACancelWakesATransferWaitingOnASilentServer) {
  SilentServer server;
  auto id = prepare_cloud_transfer(app_);
  ASSERT_TRUE(id);
  auto claim = claim_cloud_transfer(app_, *id);
  ASSERT_TRUE(claim);
  std::promise<void> waiting;
  auto waiting_seen = waiting.get_future();

  auto transfer = std::async(std::launch::async, [&] {
    return run_until_cancelled<std::uint64_t>(claim->flag(), [&](auto&& arm) -> Result<std::uint64_t> {
      http::FetchAbort abort;
      // Arming hands over the waker that a cancel will use. A true result means the cancel has
      // already come, so the fetch must not begin.
      if (arm(abort.waker())) return fail("abandoned");
      http::BodyReceiver receiver;
      receiver.on_response = [](int, const http::Headers&) -> Result<bool> { return true; };
      receiver.on_data = [](std::string_view) -> Result<void> { return {}; };
      http::StreamOptions options;
      // Far longer than the 30 seconds allowed below, so a timeout cannot pass for a cancel.
      options.timeout = std::chrono::minutes(5);
      // Signalled just before the fetch, so it shows only that the waker is armed. The poll below
      // covers the connection itself.
      waiting.set_value();
      auto got = http::fetch_to("http://127.0.0.1:" + std::to_string(server.port) + "/never", {}, options,
                                receiver, &abort);
      if (!got) return fail(got.error());
      return got->body_bytes;
    });
  });
  waiting_seen.wait();
  // The transfer has connected once the silent server has a connection waiting.
  pollfd pending{server.fd, POLLIN, 0};
  // A listening socket becomes readable when a finished connection waits to be accepted, which
  // shows that the client got through without the server answering.
  ASSERT_EQ(::poll(&pending, 1, 10'000), 1);
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel_cloud_transfer(app_, *id));
  ASSERT_EQ(transfer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(30));
  auto result = transfer.get();
  ASSERT_FALSE(result);
  // The caller sees the cancel message and not the error with which the aborted fetch ended.
  EXPECT_EQ(result.error(), kUploadCanceled);
  EXPECT_EQ(claim_cloud_transfer(app_, *id).error(), kUploadCanceled) << "the cancelled id is gone";
}

}  // namespace
}  // namespace zdz::media
