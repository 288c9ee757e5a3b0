// The front end's end of the Producer close: only from the Producer, nothing before a
// durable store, then hosting stopped and the windows destroyed in their sets, the
// Producer last.

#include <gtest/gtest.h>

#include "windows/messages.hpp"
#include "windows_desk.hpp"

namespace zdz::windows {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

// The near misses matter: corva-controls- has nothing after its prefix yet belongs to its set,
// while corva-hopper-tool2 only begins like a closing window and must stay. The windows are opened
// in this order, and the expected lists below rely on it.
const Strings kAll = {"main",
                      "corva-controls-1",
                      "corva-controls-",
                      "corva-hopper-tool",
                      "corva-hopper-tool2",
                      "storage-recovery-target",
                      "viewer-1",
                      "viewer-2",
                      "corva-live-studio",
                      "corva-live-preview",
                      "corva-score-editor",
                      "workshop-output-1"};

// Picks the destroyed entries from the backend's operation log in the order they happened. A
// destroy that fails adds no entry.
Strings destroyed(WindowsDesk& d) {
  Strings out;
  for (const auto& op : d.backend().operations()) {
    if (op.op == "destroyed") out.push_back(op.label);
  }
  return out;
}

TEST(FinishProducerClose, DestroysTheSetsInOrderAndTheProducerLast) {
  for (bool close_viewers : {false, true}) {
    WindowsDesk d;
    for (const auto& label : kAll) d.open(label);
    d.clear();
    EXPECT_EQ(d.ok("native_finish_producer_close", {{"closeViewers", close_viewers}}), nullptr);
    d.desk->settle();
    // Exact equality fixes the order as well as the calls: the flush comes first, and Wi-Fi and
    // transfer are each stopped once after it.
    EXPECT_EQ(d.calls(), (Strings{"flush", "stop_wifi", "stop_transfer"}));
    Strings expected = {"corva-controls-1", "corva-controls-", "corva-hopper-tool",
                        "storage-recovery-target"};
    if (close_viewers) expected.insert(expected.end(), {"viewer-1", "viewer-2"});
    // The Producer was opened first but has to go last, so the order of destruction can't simply
    // be the order of opening.
    expected.push_back("main");
    EXPECT_EQ(destroyed(d), expected) << close_viewers;
    Strings left = {"corva-hopper-tool2", "corva-live-studio", "corva-live-preview", "corva-score-editor",
                    "workshop-output-1"};
    // Inserting after the first entry puts the viewers between corva-hopper-tool2 and
    // corva-live-studio, their place in the opening order.
    if (!close_viewers) left.insert(left.begin() + 1, {"viewer-1", "viewer-2"});
    EXPECT_EQ(d.backend().window_labels(), left);
  }
}

TEST(FinishProducerClose, OnlyTheProducerMayAsk) {
  WindowsDesk d;
  for (const auto& label : {"main", "viewer-1", "corva-controls-1"}) d.open(label);
  // Both callers are windows that this very command would destroy, yet neither may start it.
  for (const char* caller : {"viewer-1", "corva-controls-1"}) {
    EXPECT_EQ(d.error("native_finish_producer_close", {{"closeViewers", true}}, {.webview = caller}),
              messages::kOnlyProducerCloses);
  }
  // A webview inside the Producer window is not the Producer's page.
  EXPECT_EQ(d.error("native_finish_producer_close", {{"closeViewers", true}},
                    {.webview = "karafun-remote", .window = "main"}),
            messages::kOnlyProducerCloses);
  EXPECT_NE(d.error("native_finish_producer_close").find("missing required key closeViewers"),
            std::string::npos);
  EXPECT_NE(d.error("native_finish_producer_close", {{"closeViewers", "yes"}}).find("expected a boolean"),
            std::string::npos);
  // Checked after all the refusals above, so it covers the wrong callers and the bad arguments
  // together: none of them got as far as the flush.
  EXPECT_TRUE(d.calls().empty());
  EXPECT_TRUE(destroyed(d).empty());
}

TEST(FinishProducerClose, AFailingFlushStopsEverything) {
  WindowsDesk d;
  for (const auto& label : {"main", "viewer-1", "corva-controls-1"}) d.open(label);
  // The queued failure serves one flush only, and its text reaches the caller unchanged.
  d.queue_flush(fail("Cannot write GameSession.json"));
  EXPECT_EQ(d.error("native_finish_producer_close", {{"closeViewers", true}}),
            "Cannot write GameSession.json");
  d.throw_next_flush = true;
  // An exception thrown in the flush comes back as an error reply instead of escaping. The message
  // is wrapped in other text, so only a part of it is looked for.
  std::string failed = d.error("native_finish_producer_close", {{"closeViewers", true}});
  EXPECT_NE(failed.find("panicked with message \"flush exploded\""), std::string::npos) << failed;
  EXPECT_EQ(d.calls(), (Strings{"flush", "flush"}));  // Local Wi-Fi still on
  EXPECT_TRUE(destroyed(d).empty());
  // Called again, it goes through.
  d.ok("native_finish_producer_close", {{"closeViewers", true}});
  // The two failures leave nothing behind that blocks a retry, and with viewers included no window
  // remains.
  EXPECT_EQ(d.backend().window_labels(), Strings{});
}

TEST(FinishProducerClose, AFailedDestroyEndsTheCommandThere) {
  WindowsDesk d;
  for (const auto& label : {"main", "corva-controls-1", "corva-hopper-tool", "viewer-1"}) d.open(label);
  // The failure hits the second window in line. What came before is not undone: the first window
  // is gone and hosting has stopped. What comes after, the viewer and the Producer, is not
  // destroyed.
  d.backend().inject_failure("destroy_window", "The hopper will not go.", "corva-hopper-tool");
  EXPECT_EQ(d.error("native_finish_producer_close", {{"closeViewers", true}}), "The hopper will not go.");
  EXPECT_EQ(destroyed(d), (Strings{"corva-controls-1"}));
  EXPECT_EQ(d.calls(), (Strings{"flush", "stop_wifi", "stop_transfer"}));
  EXPECT_TRUE(d.backend().window("main"));
}

TEST(FinishProducerClose, ABlockedFlushDoesNotStopWindowEvents) {
  WindowsDesk d;
  d.open("main");
  d.open("viewer-1", 0, 0, 640, 360);
  d.hold_flushes();
  // The call has to be asynchronous, because the reply can't arrive while the flush is held and a
  // waiting call would block the test itself.
  auto reply = d.desk->invoke_async("native_finish_producer_close", Json{{"closeViewers", false}});
  // Makes sure the command is already inside the flush before the window events are sent.
  ASSERT_TRUE(d.wait_for("flush"));
  d.desk->user_move("viewer-1", {33, 44});
  d.desk->user_close("main");
  d.desk->settle();
  EXPECT_EQ(::zdz::test_support::slurp(d.placement("viewer-1")), R"({"x":33,"y":44,"w":640,"h":360})");
  // The user's close of the Producer only sends this request event; the window itself stays until
  // the command destroys it.
  EXPECT_EQ(d.emits(), (Strings{"cvt-producer-close-request true"}));
  // A wait of zero only asks whether the reply is there. It must not be, which shows the events
  // above were handled during the flush.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  d.release_flushes();
  // The limit turns a reply that doesn't come into a failed test rather than a hang.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(reply.get().ok);
  d.desk->settle();
  EXPECT_EQ(d.backend().window_labels(), (Strings{"viewer-1"}));
}

}  // namespace
}  // namespace zdz::windows
