// The command bridge: who may call what, argument reading with its exact texts, one
// reply per call whatever the command does, and the layer's event commands.

#include <gtest/gtest.h>

#include <thread>

#include "desktop/command_call.hpp"
#include "desktop/fake/fake_desktop.hpp"

namespace zdz::desktop {
namespace {

using fake::CallAs;
using fake::FakeDesktop;

// Sends commands through the bridge of a fake desktop and compares each reply, down to the exact
// error text that a page would see. The start function registers test_commands as the program's
// handler and opens two windows, one on the program's own page and one on an outside address. A
// call passes the access check first, then the handler looks for the name, reads its arguments and
// replies, directly or from another thread. A state registered in start lives as long as that
// desktop, so its count carries over between calls within one test and starts afresh in the next.
struct Counter {
  int calls = 0;
};

// A record as the subsystems declare theirs.
struct NameRequest {
  std::string entity;
  std::optional<bool> durable;
  // call.arg finds this function when a command asks for a NameRequest, so the record's own rules
  // apply in place of the plain conversions.
  static Result<NameRequest> read_json(const json::Source& source) {
    NameRequest r;
    // Both an object and a positional array are accepted. The name given here is the one shown in
    // the type error, not the name of the C++ struct.
    json::RecordReader reader(source, "EntityNameRequest", {.form = json::Form::kObjectOrArray});
    // The order of the fields is also their order in the array form: ["GameSession", null] sets
    // entity and leaves durable empty.
    reader.field("entity", r.entity).optional("durable", r.durable);
    return reader.finish(r);
  }
};

// A few commands written the way subsystems write theirs.
bool test_commands(CommandCall& call) {
  // Returning true claims the name, whatever became of the call; false at the end lets the bridge
  // answer that the command was not found. The comma form in the returns sends the reply, discards
  // its result and then yields true.
  const std::string& name = call.name();
  if (name == "take_text") {
    auto v = call.arg<std::string>("permission");
    if (!v) return (void)call.fail(v.error()), true;
    return (void)call.ok(*v), true;
  }
  if (name == "take_all") {
    // Arguments are read one after another and the first bad one ends the call. The cases below
    // rely on this order: each gives good values up to the argument it tests and may leave out the
    // rest.
    auto flag = call.arg<bool>("active");
    if (!flag) return (void)call.fail(flag.error()), true;
    auto small = call.arg<std::uint8_t>("level");
    if (!small) return (void)call.fail(small.error()), true;
    auto offset = call.arg<std::uint64_t>("offset");
    if (!offset) return (void)call.fail(offset.error()), true;
    auto ratio = call.arg<double>("ratio");
    if (!ratio) return (void)call.fail(ratio.error()), true;
    auto ids = call.arg<std::vector<std::string>>("ids");
    if (!ids) return (void)call.fail(ids.error()), true;
    return (void)call.ok(Json{{"ok", true}}), true;
  }
  if (name == "take_record") {
    auto request = call.arg<NameRequest>("request");
    if (!request) return (void)call.fail(request.error()), true;
    return (void)call.ok(request->entity), true;
  }
  if (name == "take_optional") {
    auto game = call.optional_arg<std::string>("gameId");
    if (!game) return (void)call.fail(game.error()), true;
    // game is a Result around an optional, so the first star reaches the optional and the second
    // the text.
    return (void)call.ok(game->has_value() ? Json(**game) : Json("none")), true;
  }
  if (name == "take_window") {
    auto window = call.window();
    if (!window) return (void)call.fail(window.error()), true;
    return (void)call.ok(window->label()), true;
  }
  if (name == "take_state") {
    auto counter = call.state<Counter>();
    if (!counter) return (void)call.fail(counter.error()), true;
    // The increment comes first, so the first call answers 1. The state is the shared object
    // itself, not a copy, or the second call could not answer 2.
    return (void)call.ok(++(*counter)->calls), true;
  }
  if (name == "take_missing_state") {
    // No state of this type is registered in start, so the error is there to be read without a
    // check.
    auto missing = call.state<std::vector<int>>();
    return (void)call.fail(missing.error()), true;
  }
  if (name == "take_body") {
    const RawBody* body = call.body();
    // A call with JSON arguments has no body and gives null here.
    if (!body) return (void)call.fail("Import requires binary bytes."), true;
    return (void)call.ok(
               Json{{"size", body->bytes.size()}, {"meta", body->header("X-Corva-Upload").value_or("")}}),
           true;
  }
  if (name == "reply_twice") {
    (void)call.ok("first");
    // The call was already answered with "first", so this second reply has no effect.
    return (void)call.ok("second"), true;
  }
  // Claims the command but sends no reply, which leaves the bridge to supply one.
  if (name == "forget_reply") return true;
  if (name == "throw_sync") throw std::runtime_error("the sync command broke");
  if (name == "pool_value") {
    // A job may take the App, as here, or nothing, as in the next command. Its returned Result
    // becomes the reply.
    return (void)call.on_blocking_pool([](App& app) -> Result<std::string> { return app.info().identifier; }),
           true;
  }
  if (name == "pool_fails") {
    return (void)call.on_blocking_pool([]() -> Result<void> { return fail("Local store lock failed"); }),
           true;
  }
  if (name == "pool_throws") {
    return (void)call.on_blocking_pool([]() -> Result<void> { throw std::runtime_error("disk on fire"); }),
           true;
  }
  if (name == "later_value") {
    return (void)call.on_blocking_pool_later([](App& app, LaterReply reply) {
      // The job returns before the answer exists. The reply object is copied into the spawned
      // task, which answers once it runs.
      app.runtime().spawn([reply]() mutable { reply.answer_with([]() -> Result<int> { return 7; }); });
    }),
           true;
  }
  // The LaterReply is destroyed unanswered when the job ends, and that alone must produce an error
  // reply.
  if (name == "later_dropped") return (void)call.on_blocking_pool_later([](App&, LaterReply) {}), true;
  if (name == "later_throws") {
    return (void)call.on_blocking_pool_later(
               [](App&, LaterReply) { throw std::runtime_error("lost the disk"); }),
           true;
  }
  if (name == "later_reply_throws") {
    return (void)call.on_blocking_pool_later([](App& app, LaterReply reply) {
      app.runtime().spawn([reply]() mutable {
        // The exception leaves the function that makes the value, after the job itself has ended,
        // and still has to become the reply of this call.
        reply.answer_with([]() -> Json { throw std::runtime_error("reply broke"); });
      });
    }),
           true;
  }
  if (name == "deferred") {
    auto [pending, reply] = call.defer();
    // The pending half goes into the task and answers with 42 from there; the other half is not
    // needed here and is dropped.
    call.app().runtime().spawn([p = pending]() mutable { p.ok(42); });
    return (void)reply, true;
  }
  return false;
}

// Without an access rule the default is empty, the rule is not installed, and framework commands
// are refused even to the program's own page.
std::unique_ptr<FakeDesktop> start(FrameworkAccess access = {}) {
  AppBuilder b;
  b.info(AppInfo{"com.example.test", "Test", "1.0.0", {}});
  b.manage(std::make_shared<Counter>());
  b.invoke_handler(test_commands);
  if (access) b.framework_access(access);
  auto desk = FakeDesktop::start(std::move(b));
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // The error text is evaluated only if the check fails.
  EXPECT_TRUE(desk) << desk.error();
  WindowConfig main;
  main.label = "main";
  EXPECT_TRUE((*desk)->create_window(main));
  WindowConfig remote;
  remote.label = "karafun-remote";
  // An outside address makes this window's page a stranger to the program, which the access tests
  // use as their refused caller.
  remote.url = WebviewUrl::external("https://www.karafun.example/123456");
  EXPECT_TRUE((*desk)->create_window(remote));
  return std::move(*desk);
}

std::string error_of(const InvokeReply& r) {
  EXPECT_FALSE(r.ok) << r.value.dump();
  // A text is returned without the quotes that dump would put around it; any other JSON value is
  // shown as dumped.
  return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

TEST(ArgumentReading, OneRuleForEveryArgument) {
  auto desk = start();
  // Braces decide the JSON shape in these cases: {{"a", 1}} becomes an object and is refused as a
  // map, while {"a", 2} becomes an array and is refused for its second element, the integer 2.
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"take_text", Json::object(),
       "invalid args `permission` for command `take_text`: command take_text missing required key "
       "permission"},
      {"take_text", Json::array(),
       "invalid args `permission` for command `take_text`: command take_text missing required key "
       "permission"},
      {"take_text",
       {{"permission", 5}},
       "invalid args `permission` for command `take_text`: invalid type: integer `5`, expected a string"},
      {"take_text",
       {{"permission", nullptr}},
       "invalid args `permission` for command `take_text`: invalid type: null, expected a string"},
      {"take_text",
       {{"permission", {1, 2}}},
       "invalid args `permission` for command `take_text`: invalid type: sequence, expected a string"},
      {"take_all",
       {{"active", "yes"}},
       "invalid args `active` for command `take_all`: invalid type: string \"yes\", expected a boolean"},
      {"take_all",
       {{"active", true}, {"level", 300}},
       "invalid args `level` for command `take_all`: invalid value: integer `300`, expected u8"},
      {"take_all",
       {{"active", true}, {"level", 1}, {"offset", -1}},
       "invalid args `offset` for command `take_all`: invalid value: integer `-1`, expected u64"},
      {"take_all",
       {{"active", true}, {"level", 1}, {"offset", 1.5}},
       "invalid args `offset` for command `take_all`: invalid type: floating point `1.5`, expected u64"},
      {"take_all",
       {{"active", true}, {"level", 1}, {"offset", 2}, {"ratio", true}},
       "invalid args `ratio` for command `take_all`: invalid type: boolean `true`, expected f64"},
      {"take_all",
       {{"active", true}, {"level", 1}, {"offset", 2}, {"ratio", 1}, {"ids", {{"a", 1}}}},
       "invalid args `ids` for command `take_all`: invalid type: map, expected a sequence"},
      {"take_all",
       {{"active", true}, {"level", 1}, {"offset", 2}, {"ratio", 1}, {"ids", {"a", 2}}},
       "invalid args `ids` for command `take_all`: invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(desk->invoke(c.command, c.args)), c.error) << c.command << " " << c.args.dump();
  }
  // The upper limits pass: 255 for u8 and 2^64 - 1 for u64. The ratio is given as the integer 2,
  // which a floating point argument accepts.
  auto all = desk->invoke("take_all", {{"active", true},
                                       {"level", 255},
                                       {"offset", 18446744073709551615ull},
                                       {"ratio", 2},
                                       {"ids", {"a", "b"}}});
  EXPECT_TRUE(all.ok) << all.value.dump();

  // Records read with their own rules; a key given twice reaches them from the text.
  EXPECT_EQ(desk->invoke_text("take_record", R"({"request":{"entity":"GameSession","durable":true}})").value,
            "GameSession");
  EXPECT_EQ(desk->invoke_text("take_record", R"({"request":["GameSession",null]})").value, "GameSession");
  // The arguments go in as text because a parsed object would hold the key just once.
  EXPECT_EQ(error_of(desk->invoke_text("take_record", R"({"request":{"entity":"A","entity":"B"}})")),
            "invalid args `request` for command `take_record`: duplicate field `entity`");
  EXPECT_EQ(error_of(desk->invoke_text("take_record", R"({"request":{"durable":true}})")),
            "invalid args `request` for command `take_record`: missing field `entity`");
  EXPECT_EQ(
      error_of(desk->invoke_text("take_record", R"({"request":"GameSession"})")),
      "invalid args `request` for command `take_record`: invalid type: string \"GameSession\", expected "
      "struct EntityNameRequest");

  // Optional: missing or null is none.
  EXPECT_EQ(desk->invoke("take_optional").value, "none");
  EXPECT_EQ(desk->invoke("take_optional", {{"gameId", nullptr}}).value, "none");
  EXPECT_EQ(desk->invoke("take_optional", {{"gameId", "g1"}}).value, "g1");
  // A value of the wrong type is an error even for an optional argument; it is not treated as
  // absent.
  EXPECT_EQ(
      error_of(desk->invoke("take_optional", {{"gameId", 7}})),
      "invalid args `gameId` for command `take_optional`: invalid type: integer `7`, expected a string");

  // A raw-bytes payload for a command that reads keys, required or optional.
  for (std::string command : {"take_text", "take_optional"}) {
    // The expected text is put together from command and key, as both commands must fail with the
    // same wording.
    std::string key = command == "take_text" ? "permission" : "gameId";
    EXPECT_EQ(error_of(desk->invoke_bytes(command, RawBody{"abc", {}})),
              "invalid args `" + key + "` for command `" + command + "`: command " + command +
                  " expected a value for key " + key + " but the IPC call used a bytes payload");
  }
  // Five NUL bytes must arrive as size 5, which shows that the length is carried along and the
  // bytes are not read as a C string. The header is sent in lower case and looked up in mixed
  // case.
  auto body =
      desk->invoke_bytes("take_body", RawBody{std::string(5, '\0'), {{"x-corva-upload", "{\"offset\":0}"}}});
  EXPECT_EQ(body.value, (Json{{"size", 5}, {"meta", "{\"offset\":0}"}}));
  EXPECT_EQ(error_of(desk->invoke("take_body")), "Import requires binary bytes.");
}

TEST(ArgumentReading, CallingWindowAndStates) {
  auto desk = start();
  EXPECT_EQ(desk->invoke("take_window").value, "main");
  // The caller is a webview named "child-view" inside the window "main". It is not a window of its
  // own, so there is none to hand to the command.
  EXPECT_EQ(error_of(desk->invoke("take_window", Json::object(), CallAs{"child-view", std::string("main")})),
            "current webview is not a WebviewWindow");
  EXPECT_EQ(desk->invoke("take_state").value, 1);
  // The second call finds the count left by the first.
  EXPECT_EQ(desk->invoke("take_state").value, 2);
  std::string missing = error_of(desk->invoke("take_missing_state"));
  // What follows the element type in the name varies between standard libraries, so the check
  // covers the prefix only.
  EXPECT_EQ(missing.rfind("The service state std::vector<int", 0), 0u) << missing;
}

TEST(Bridge, ProgramCommandsOnlyFromTheProgramsOwnPages) {
  auto desk = start();
  EXPECT_TRUE(desk->invoke("take_optional").ok);
  struct Case {
    CallAs as;
    bool allowed;
  } cases[] = {
      {CallAs{"main", {}, std::string("zdz://localhost/producer/live"), true}, true},
      {CallAs{"main", {}, std::string("http://zdz.localhost/index.html"), true}, true},
      {CallAs{"main", {}, std::string("ZDZ://LOCALHOST/index.html"), true}, true},
      {CallAs{"main", {}, std::string("zdz://localhost/index.html"), false}, false},  // a frame
      {CallAs{"main", {}, std::string("https://zdz.localhost/index.html"), true}, false},
      {CallAs{"main", {}, std::string("zdz://localhost.evil.example/"), true}, false},
      {CallAs{"main", {}, std::string("zdz://localhost@evil.example/"), true}, false},
      {CallAs{"main", {}, std::string("zdz://localhost:8080/"), true}, false},
      {CallAs{"main", {}, std::string("http://127.0.0.1:5173/"), true}, false},
      {CallAs{"main", {}, std::string("cvworkshop://localhost/abc"), true}, false},
      {CallAs{"karafun-remote", {}, {}, true}, false},  // an outside page in a window
  };
  for (const auto& c : cases) {
    auto reply = desk->invoke("take_optional", Json::object(), c.as);
    if (c.allowed) {
      // On failure the address is printed, or the label for the case without one.
      EXPECT_TRUE(reply.ok) << c.as.url.value_or(c.as.webview);
    } else {
      EXPECT_EQ(error_of(reply), "Command take_optional not allowed by ACL")
          << c.as.url.value_or(c.as.webview);
    }
  }
  // Refused before the name is looked at: an unknown name from outside is refused too.
  EXPECT_EQ(error_of(desk->invoke("no_such_command", Json::object(), CallAs{"karafun-remote"})),
            "Command no_such_command not allowed by ACL");
  // From the program's own page the same unknown name gets past the access check and is reported
  // as not found.
  EXPECT_EQ(error_of(desk->invoke("no_such_command")), "Command no_such_command not found");
  // A caller that does not exist gets its own error, separate from the access refusal, first for
  // the webview and then for the window said to hold it.
  EXPECT_EQ(error_of(desk->invoke("take_optional", Json::object(), CallAs{"viewer-9"})),
            "No webview labelled viewer-9 is open.");
  EXPECT_EQ(error_of(desk->invoke("take_optional", Json::object(), CallAs{"child", std::string("gone")})),
            "No window labelled gone holds the webview child.");
}

TEST(Bridge, EveryCallGetsExactlyOneReply) {
  auto desk = start();
  EXPECT_EQ(desk->invoke("reply_twice").value, "first");
  EXPECT_EQ(error_of(desk->invoke("forget_reply")), "The command forget_reply ended without a reply.");
  // A command that throws on the calling path is named in the error, while the pool jobs below
  // report theirs as a task.
  EXPECT_EQ(error_of(desk->invoke("throw_sync")),
            "command throw_sync panicked with message \"the sync command broke\"");
  EXPECT_EQ(desk->invoke("pool_value").value, "com.example.test");
  EXPECT_EQ(error_of(desk->invoke("pool_fails")), "Local store lock failed");
  std::string thrown = error_of(desk->invoke("pool_throws"));
  EXPECT_NE(thrown.find("panicked with message \"disk on fire\""), std::string::npos) << thrown;
  // Only the start and the message are compared, since the text between them is not fixed here.
  EXPECT_EQ(thrown.rfind("task ", 0), 0u) << thrown;
  EXPECT_EQ(desk->invoke("deferred").value, 42);
  // A reply handed on: answered later from another thread, never answered, or broken
  // in the job or in the making of the reply, each call still gets one reply.
  EXPECT_EQ(desk->invoke("later_value").value, 7);
  EXPECT_EQ(error_of(desk->invoke("later_dropped")), "The command later_dropped ended without a reply.");
  // One exception leaves the job and the other the making of the reply, yet both have to read the
  // same way to the page.
  for (const auto& [command, message] :
       {std::pair{"later_throws", "lost the disk"}, std::pair{"later_reply_throws", "reply broke"}}) {
    std::string text = error_of(desk->invoke(command));
    EXPECT_NE(text.find(std::string("panicked with message \"") + message + "\""), std::string::npos) << text;
    EXPECT_EQ(text.rfind("task ", 0), 0u) << text;
  }
}

TEST(Bridge, FrameworkCommandsFollowTheAccessRule) {
  // Started without a rule, so even the main page may not listen.
  auto refused = start();
  EXPECT_EQ(error_of(refused->invoke("plugin:event|listen", {{"event", "cvt-local-store-health"}})),
            "Command plugin:event|listen not allowed by ACL");

  // Both are declared before the desktop that uses them, so they outlive it, and the mutex covers
  // the rule being called from another thread.
  std::vector<std::string> asked;
  std::mutex mutex;
  auto desk = start([&](const FrameworkCall& c) {
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(std::string(c.command) + " " + std::string(c.window_label) +
                    (c.program_page ? " local" : " outside"));
    // Allows the program's page in the window "main" and nothing else, so the later refusal for
    // karafun-remote comes from this line.
    return c.program_page && c.window_label == "main";
  });
  // The page names its listeners; two of one page for one event get one delivery.
  auto listen = [&](const char* event, int handler) {
    // The handler number is chosen by the page and is its key for the listener; the same number
    // comes back as eventId when the page stops listening.
    return desk->invoke("plugin:event|listen", {{"event", event}, {"handler", handler}});
  };
  ASSERT_TRUE(listen("cvt-local-store-health", 1).ok);
  ASSERT_TRUE(listen("cvt-local-store-health", 2).ok);
  EXPECT_EQ(error_of(desk->invoke("plugin:event|listen", {{"event", "x"}, {"handler", 1}},
                                  CallAs{"karafun-remote"})),
            "Command plugin:event|listen not allowed by ACL");
  // The rule lets this call through, so the error is that the command does not exist, not that it
  // is refused.
  EXPECT_EQ(error_of(desk->invoke("plugin:window|close")), "Command plugin:window|close not found");
  EXPECT_EQ(error_of(listen("bad name", 3)),
            "Event name bad name is not valid: use letters, digits, \"-\", \"/\", \":\" and \"_\".");
  EXPECT_EQ(error_of(desk->invoke("plugin:event|listen", {{"event", "x"}})),
            "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing "
            "required "
            "key handler");

  // A native emit reaches the listening page once; an event nobody listens to, nowhere.
  ASSERT_TRUE(desk->app().emit("cvt-local-store-health", Json{{"revision", 9}}));
  // Emitting succeeds although nobody listens; the event is recorded as an emit but not delivered.
  ASSERT_TRUE(desk->app().emit("cvt-other", nullptr));
  // Deliveries are counted after settling, or one still on its way would be missed.
  desk->settle();
  auto deliveries = desk->backend().deliveries();
  // Handlers 1 and 2 sit on the same page, so the message goes there once and not once per
  // handler.
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].first, "main");
  // The second half of a delivery is JSON text with the event name, the payload and a numeric id.
  auto message = json::parse(deliveries[0].second).value();
  EXPECT_EQ(message["event"], "cvt-local-store-health");
  EXPECT_EQ(message["payload"], (Json{{"revision", 9}}));
  EXPECT_TRUE(message["id"].is_number_unsigned());

  // The page's own window events reach it as zdz:// events with its label.
  ASSERT_TRUE(listen("zdz://window-moved", 4).ok);
  ASSERT_TRUE(desk->app().get_window("main")->set_position(desktop::PhysicalPosition{40, 50}));
  desk->settle();
  deliveries = desk->backend().deliveries();
  // The list keeps growing through the test: one delivery from the emit above and one from the
  // move.
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(json::parse(deliveries[1].second).value()["payload"],
            (Json{{"label", "main"}, {"x", 40}, {"y", 50}}));

  // A page's emit goes to every window; when every listener has gone, nothing is delivered.
  EXPECT_TRUE(desk->invoke("plugin:event|emit", {{"event", "cvt-local-store-health"}, {"payload", 1}}).ok);
  desk->settle();
  EXPECT_EQ(desk->backend().deliveries().size(), 3u);
  // Both handlers have to go; with one left, the next emit would still be delivered.
  for (int handler : {1, 2}) {
    EXPECT_TRUE(
        desk->invoke("plugin:event|unlisten", {{"event", "cvt-local-store-health"}, {"eventId", handler}})
            .ok);
  }
  ASSERT_TRUE(desk->app().emit("cvt-local-store-health", 2));
  EXPECT_TRUE(
      desk->invoke("plugin:event|emit_to", {{"target", "main"}, {"event", "cvt-x"}, {"payload", 3}}).ok);
  desk->settle();
  // Still three: the health event has lost its listeners, and no page listened for cvt-x.
  EXPECT_EQ(desk->backend().deliveries().size(), 3u);
  auto emits = desk->backend().emits();
  // The five in order are revision 9, cvt-other, the page's emit of 1, the emit of 2 and the
  // emit_to with 3. That puts the payload 1 at index 2 and the target "main" at index 4.
  ASSERT_EQ(emits.size(), 5u) << "window events are not the program's emits";
  EXPECT_EQ(emits[2].payload, 1);
  EXPECT_EQ(emits[4].target, "main");
  // The desktop is still running, and its rule writes to the same list.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(asked.front(), "plugin:event|listen main local");
}

}  // namespace
}  // namespace zdz::desktop
