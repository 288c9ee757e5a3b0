// Detached controls windows: the channel and kind rules, the clamped size, what an open
// window does again, and the relay's checks of who speaks for which side.

#include <gtest/gtest.h>

#include "windows/messages.hpp"
#include "windows_desk.hpp"

namespace zdz::windows {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

// Each test builds a WindowsDesk, opens the windows that will do the calling, sends commands by
// name with JSON arguments, and judges the reply together with the window operations or emits the
// backend recorded. `open_args` gives a valid open call that a case then bends. The record grows
// with every command, so `clear` has to come before the step whose operations are compared. The
// relay tests read emits in place of operations: a message that is passed on shows up there.
const std::string kChannel = "0a1B2c3D-4e5F-6a7b-8C9d-0E1f2A3b4C5d";
const std::string kLabel = "corva-controls-" + kChannel;

// Keys in `extra` overwrite the defaults and the rest stay: {"width", 700} gives 700 by 300 on the
// same channel. A null in `extra` is stored as null and does not remove the key.
Json open_args(Json extra = Json::object()) {
  Json args = Json{{"channel", kChannel}, {"width", 400}, {"height", 300}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

// 36 hex digits or hyphens of either case, wherever the hyphens stand: 36 hyphens pass. One
// character too few or too many, a "g" or a trailing space fails.
TEST(ControlsWindows, TheChannelRule) {
  struct Case {
    std::string channel;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{std::string(36, '-'), true},
                                         {kChannel, true},
                                         {std::string(35, 'a'), false},
                                         {std::string(37, 'a'), false},
                                         {std::string(35, 'a') + "g", false},
                                         {std::string(35, 'a') + " ", false},
                                         {"", false}}) {
    // Holds either the label or the refusal, so one comparison below covers both outcomes.
    auto label = controls_channel_label(c.channel);
    EXPECT_EQ(label.has_value(), c.ok) << c.channel;
    EXPECT_EQ(label ? *label : label.error(),
              c.ok ? "corva-controls-" + c.channel : std::string(messages::kInvalidControlsChannel));
  }
  WindowsDesk d;
  d.open("main");
  // The same rule has to hold in every command that takes a channel, since the window's label is
  // built from it.
  for (const char* command : {"native_close_controls", "native_focus_controls", "native_drag_controls"}) {
    EXPECT_EQ(d.error(command, {{"channel", "x"}}), messages::kInvalidControlsChannel) << command;
  }
  // The message names no channel or side either, so this answer shows that the channel argument is
  // judged before the message.
  EXPECT_EQ(d.error("native_controls_message", {{"channel", "x"}, {"message", {}}}),
            messages::kInvalidControlsChannel);
  EXPECT_EQ(d.error("native_open_controls", open_args({{"channel", "x"}})),
            messages::kInvalidControlsChannel);
}

TEST(ControlsWindows, KindsAndSizes) {
  struct Case {
    Json extra;
    std::string title, page;
    bool decorations;
    double width, height;
  };
  for (const Case& c : std::vector<Case>{
           {{{"kind", "mixer"}}, "Zideruduzu Mixer", "mixer", false, 400, 300},
           {{{"kind", "sampler"}, {"width", 100}, {"height", 5000}},
            "Zideruduzu Sampler",
            "sampler",
            true,
            320,
            2160},
           {{{"kind", "circuit"}, {"width", 9999.5}, {"height", 1}},
            "Zideruduzu Vesperline",
            "circuit-desk",
            true,
            3840,
            120},
           {{{"kind", "Mixer"}}, "Zideruduzu Custom Game Controls", "custom-controls", false, 400, 300},
           {{{"kind", nullptr}, {"width", 512.5}},
            "Zideruduzu Custom Game Controls",
            "custom-controls",
            false,
            512.5,
            300},
       }) {
    // A new desk for each case: all cases share one channel, and a window left open under it would
    // be raised instead of built.
    WindowsDesk d;
    d.open("main");
    // Drops what opening "main" recorded, so the search below finds the creation of the controls
    // window.
    d.clear();
    d.ok("native_open_controls", open_args(c.extra));
    auto ops = d.backend().operations();
    auto created = std::find_if(ops.begin(), ops.end(), [](auto& o) { return o.op == "created"; });
    // Must stop the test here, because the lines below dereference the iterator.
    ASSERT_NE(created, ops.end());
    EXPECT_EQ(created->label, kLabel);
    EXPECT_EQ(created->detail["title"], c.title);
    EXPECT_EQ(created->detail["attributes"]["decorations"], c.decorations);
    EXPECT_EQ(created->detail["attributes"]["always_on_top"], true);
    EXPECT_EQ(created->detail["attributes"]["min_width"], 320.0);
    EXPECT_EQ(created->detail["attributes"]["min_height"], 120.0);
    EXPECT_EQ(created->detail["width"], c.width) << c.extra.dump();
    EXPECT_EQ(created->detail["height"], c.height) << c.extra.dump();
    std::string script = created->detail["init_scripts"][0];
    // The quotes are part of the search, so the address must end right after the channel.
    EXPECT_NE(script.find("\"/producer/" + c.page + "?channel=" + kChannel + "\""), std::string::npos)
        << script;
    EXPECT_EQ(d.ops(kLabel), (Strings{"created"}));  // nothing after the build
  }
}

// One desk carries through the whole test, and each step relies on the window state the step
// before left. `resizeOnly` matters only once the window exists.
TEST(ControlsWindows, AnOpenWindowIsResizedOrRaised) {
  WindowsDesk d;
  d.open("main");
  d.ok("native_open_controls", open_args({{"resizeOnly", true}}));  // built all the same
  ASSERT_TRUE(d.backend().window(kLabel));
  d.clear();
  // Height 50 is clamped to 120 here too, and the window is neither raised nor focused.
  d.ok("native_open_controls", open_args({{"resizeOnly", true}, {"width", 700}, {"height", 50}}));
  EXPECT_EQ(d.ops(kLabel), (Strings{"resized:700x120"}));
  d.clear();
  // Without `resizeOnly`, the new width and kind are ignored: the open window is neither resized
  // nor rebuilt, just brought forward.
  d.ok("native_open_controls", open_args({{"width", 900}, {"kind", "mixer"}}));
  EXPECT_EQ(d.ops(kLabel), (Strings{"always_on_top:true", "focused"}));
  EXPECT_EQ(d.error("native_open_controls", open_args(), {.webview = kLabel}),
            messages::kOpenControlsFromProducer);
  // A non-number size is the argument error.
  EXPECT_NE(d.error("native_open_controls", open_args({{"width", "wide"}})).find("invalid args `width`"),
            std::string::npos);

  d.clear();
  d.ok("native_focus_controls", {{"channel", kChannel}});
  EXPECT_EQ(d.ops(kLabel), (Strings{"always_on_top:true", "unminimized", "shown", "focused"}));
  // Focusing is the last of four steps, so its failure is reported while the three before it stay
  // done.
  d.backend().inject_failure("focus", "No focus.", kLabel);
  d.clear();
  EXPECT_EQ(d.error("native_focus_controls", {{"channel", kChannel}}), "No focus.");
  EXPECT_EQ(d.ops(kLabel), (Strings{"always_on_top:true", "unminimized", "shown"}));

  // Dragging is accepted only from the controls window itself; the same call with its label as
  // caller goes through below.
  EXPECT_EQ(d.error("native_drag_controls", {{"channel", kChannel}}), messages::kDragControlsFromOwnWindow);
  d.clear();
  d.ok("native_drag_controls", {{"channel", kChannel}}, {.webview = kLabel});
  EXPECT_EQ(d.ops(kLabel), (Strings{"dragging"}));

  d.ok("native_close_controls", {{"channel", kChannel}});
  EXPECT_FALSE(d.backend().window(kLabel));
  // Closing a window that is already gone succeeds with null, while focusing it is an error.
  EXPECT_EQ(d.ok("native_close_controls", {{"channel", kChannel}}), nullptr);
  EXPECT_EQ(d.error("native_focus_controls", {{"channel", kChannel}}), messages::kControlsWindowClosed);
}

// A caller may speak as "child" when it is the channel's own window, or when its page is the
// responses page with that channel in `ccChannel`; "main" otherwise speaks as "parent". The side
// in the message must agree with that, and the channel in the message with the one in the
// arguments.
TEST(ControlsRelay, WhoMaySpeakForWhichSide) {
  WindowsDesk d;
  d.open("main");
  d.ok("native_open_controls", open_args());
  // A well-formed channel but a different one, so this window may speak for neither side of
  // `kChannel`.
  const std::string other = "corva-controls-" + std::string(36, '-');
  d.open(other);
  d.open("corva-live-studio");
  const std::string mismatch(messages::kControlsMessageMismatch);
  struct Case {
    std::string caller;
    std::optional<std::string> url;
    Json message;
    std::string outcome;  // "relayed" or the sentence
  };
  // A null side leaves the key out, so `msg(nullptr)` tests a missing side and `msg(1)` one that
  // is not a string.
  auto msg = [](Json side, Json channel = kChannel) {
    Json m = Json{{"channel", channel}, {"payload", {{"gain", 0.5}, {"name", "Bühne"}}}};
    if (!side.is_null()) m["side"] = side;
    return m;
  };
  // The channel is not the first parameter here, so it has to be looked up by name.
  const std::string responses = "zdz://localhost/producer/panel/responses?x=1&ccChannel=" + kChannel;
  // In the encoded row "%64" decodes to "d", the last character of `kChannel`, which makes "main"
  // the child. In the next row the first `ccChannel` is "x", so "main" stays the parent. A
  // trailing slash makes it a different path, with the same result.
  for (const Case& c : std::vector<Case>{
           {kLabel, std::nullopt, msg("child"), "relayed"},
           {kLabel, std::nullopt, msg("parent"), mismatch},
           {"main", std::nullopt, msg("parent"), "relayed"},
           {"main", std::nullopt, msg("child"), mismatch},
           {"main", std::nullopt, msg(nullptr), mismatch},
           {"main", std::nullopt, msg(1), mismatch},
           {"main", std::nullopt, msg("parent", "other"), mismatch},
           {"main", std::nullopt, Json::array({kChannel, "parent"}), mismatch},
           {other, std::nullopt, msg("parent"), mismatch},
           {other, std::nullopt, msg("child"), mismatch},
           {"corva-live-studio", responses, msg("child"), "relayed"},
           {"corva-live-studio", responses, msg("parent"), mismatch},
           // Form decoding: "+" is a space, percent escapes decode; only the first counts.
           {"main",
            "zdz://localhost/producer/panel/responses?ccChannel=" + kChannel.substr(0, 35) + "%" +
                "64&ccChannel=zz",
            msg("child"), "relayed"},
           {"main", "zdz://localhost/producer/panel/responses?ccChannel=x&ccChannel=" + kChannel,
            msg("parent"), "relayed"},
           {"main", "zdz://localhost/producer/panel/responses/?ccChannel=" + kChannel, msg("parent"),
            "relayed"},
       }) {
    d.clear();
    CallAs as{.webview = c.caller, .url = c.url};
    auto reply = d.call("native_controls_message", {{"channel", kChannel}, {"message", c.message}}, as);
    if (c.outcome == "relayed") {
      EXPECT_TRUE(reply.ok) << c.caller << " " << c.message.dump() << " " << reply.value.dump();
      // Whichever side speaks, one emit is expected, with the message unchanged.
      EXPECT_EQ(d.emits(), (Strings{kLabel + " " + json::write_compact(c.message)})) << c.message.dump();
    } else {
      EXPECT_EQ(reply.value, c.outcome) << c.caller << " " << c.message.dump();
      EXPECT_TRUE(d.emits().empty());
    }
  }
}

TEST(ControlsRelay, TheSizeLimitCountsTheCompactText) {
  WindowsDesk d;
  d.open("main");
  // {"channel":"…","pad":"…","side":"parent"} of exactly the limit, with two-byte
  // characters counted as two.
  Json message = Json{{"channel", kChannel}, {"pad", ""}, {"side", "parent"}};
  // 75 bytes with an empty pad.
  std::size_t base = json::write_compact(message).size();
  // 524211 letters and one two-byte character bring the text to exactly 524288 bytes. Counted in
  // characters, the longer message below would be 524288 as well and would pass.
  std::string pad = std::string(524288 - base - 2, 'a') + "\u00e9";
  message["pad"] = pad;
  ASSERT_EQ(json::write_compact(message).size(), 524288u);
  d.ok("native_controls_message", {{"channel", kChannel}, {"message", message}});
  EXPECT_EQ(d.backend().emits().back().payload, message);
  // One byte more makes 524289; the limit itself is still accepted.
  message["pad"] = pad + "b";
  EXPECT_EQ(d.error("native_controls_message", {{"channel", kChannel}, {"message", message}}),
            messages::kControlsMessageTooLarge);
}

}  // namespace
}  // namespace zdz::windows
