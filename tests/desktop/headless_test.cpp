// The headless driver in process: lines in, lines out, over pipes, with an
// application of test commands on top.

#include "desktop/headless/headless.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "core/json.hpp"
#include "desktop/app.hpp"
#include "desktop/command_call.hpp"

namespace zdz::desktop {
namespace {

// Each test runs the test application on a second thread while the test thread sits at the other
// end of the pipes, writing JSON lines to the driver and reading its answers through `Lines`.
// Calls go through `commands`, whose replies, dialogs and events come back as lines. Both tests
// end in the same order: close the input, join the loop, stop the driver, destroy the application,
// print the exit line, close the output. Only then can the remaining lines be read to a real end
// of file.
struct NameRequest {
  std::string entity;
  static Result<NameRequest> read_json(const json::Source& source) {
    NameRequest r;
    json::RecordReader reader(source, "EntityNameRequest");
    reader.field("entity", r.entity);
    return reader.finish(r);
  }
};

// Returning true means the call has been dealt with, even when it was answered with a failure.
// False leaves it unclaimed, and the caller then gets the "not found" error.
bool commands(CommandCall& call) {
  if (call.name() == "take_record") {
    auto request = call.arg<NameRequest>("request");
    // The comma drops the result of `fail` and returns true, so a bad argument still counts as a
    // handled command.
    if (!request) return (void)call.fail(request.error()), true;
    return (void)call.ok(request->entity), true;
  }
  if (call.name() == "ask_folder") {
    // The dialog blocks until it is answered, so it runs on the pool. Call 3 in the first test is
    // answered while call 2 still waits here.
    return (void)call.on_blocking_pool([](App& app) -> Result<Json> {
      DialogRequest request;
      request.title = "Choose your VirtualDJ folder";
      auto folder = app.pick_folder_dialog(request);
      if (!folder) return Failure(folder.error());
      // A successful result may still hold no folder: that is a cancelled dialog, answered with
      // null and not with an error.
      return *folder ? Json(folder->value().string()) : Json(nullptr);
    }),
           true;
  }
  if (call.name() == "announce") {
    auto sent = call.app().emit("cvt-local-store-health", Json{{"revision", 1}});
    return (void)call.reply(sent), true;
  }
  return false;
}

// Bytes read past a newline stay in `pending_`, so a descriptor needs a single `Lines` for its
// whole life. The descriptor is not closed here.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // An empty result means either a timeout or the end of the stream. A line that arrives must be
  // valid JSON.
  std::optional<Json> next() {
    auto text = next_text();
    if (!text) return std::nullopt;
    return json::parse(*text).value();
  }
  // The next line as the driver wrote it.
  std::optional<std::string> next_text(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    // One deadline covers the whole line, so output trickling in does not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      // The buffer is searched before polling, because one read can bring several lines: after
      // "a\nb\n" the second call returns "b" without touching the descriptor.
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string text = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return text;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count());
      pollfd p{fd_, POLLIN, 0};
      // The check on `left` comes first because a negative timeout would make poll wait without
      // limit.
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return std::nullopt;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof(buffer));
      // At end of file an unfinished last line stays in `pending_` and is not returned.
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Lines without the key are thrown away, so callers must ask for keys in the order the driver
  // writes them. Each line gets its own 20 seconds.
  std::optional<Json> until(const std::string& key) {
    while (auto line = next()) {
      if (line->contains(key)) return line;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::string pending_;
};

// The test application with one window on the driver's backend.
auto build_app(headless::HeadlessDesktop& headless) {
  AppBuilder builder;
  builder.info(AppInfo{"com.example.test", "Test", "1.0.0", {}});
  builder.dialog_service();
  builder.invoke_handler(commands);
  builder.setup([](App& app) -> Result<void> {
    WindowConfig main;
    main.title = "Test";
    // The window handle is dropped because setup reports only success or failure.
    return WindowBuilder(app, main).build().map([](Window) {});
  });
  return builder.build(headless.take_backend());
}

TEST(HeadlessDriver, DialogsRecordsEventsAndTheLastLine) {
  // The driver reads `in[0]` and writes `out[1]`; the test holds `in[1]` and `out[0]`.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::FILE* output = ::fdopen(out[1], "w");
  std::FILE* diagnostics = std::tmpfile();
  auto headless =
      std::make_unique<headless::HeadlessDesktop>(in[0], output, diagnostics, fake::FakeSettings{});
  auto built = build_app(*headless);
  ASSERT_TRUE(built) << built.error();
  std::unique_ptr<App> app = std::move(built->app);
  // The loop thread writes this, so it may be read only after the join.
  RunOutcome outcome;
  std::thread loop([&] { outcome = app->run(); });

  auto send = [&](const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  Lines lines(out[0]);
  auto created = lines.until("window");
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["window"], "created");

  // An answer given before the dialog is taken by it.
  send(R"({"op":"dialog","answer":"/music/vdj"})");
  send(R"({"op":"invoke","id":1,"cmd":"ask_folder","args":{}})");
  auto dialog = lines.until("dialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["dialog"], "folder");
  EXPECT_EQ((*dialog)["title"], "Choose your VirtualDJ folder");
  auto first = lines.until("reply");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["value"], "/music/vdj");

  // An unanswered dialog waits for its line.
  send(R"({"op":"invoke","id":2,"cmd":"ask_folder","args":{}})");
  // Seeing the dialog line proves that call 2 is waiting before call 3 is sent.
  ASSERT_TRUE(lines.until("dialog"));
  send(R"({"op":"invoke","id":3,"cmd":"take_record","args":{"request":{"entity":"A","entity":"B"}}})");
  auto record = lines.until("reply");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["reply"], 3) << "the waiting dialog holds up no other call";
  EXPECT_EQ((*record)["error"], "invalid args `request` for command `take_record`: duplicate field `entity`");
  send(R"({"op":"dialog","answer":null})");
  auto cancelled = lines.until("reply");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["reply"], 2);
  EXPECT_TRUE((*cancelled)["value"].is_null());

  send(R"({"op":"invoke","id":"four","cmd":"announce","args":{}})");
  // The event has to be written before the reply; in the other order this search would discard the
  // reply and the next one would time out.
  auto event = lines.until("event");
  ASSERT_TRUE(event);
  EXPECT_TRUE(json::equal(
      *event, Json{{"event", "cvt-local-store-health"}, {"target", "*"}, {"payload", {{"revision", 1}}}}));
  auto announced = lines.until("reply");
  ASSERT_TRUE(announced);
  EXPECT_EQ((*announced)["reply"], "four");

  // A dialog still open when the program ends answers its call with a failure.
  send(R"({"op":"invoke","id":5,"cmd":"ask_folder","args":{}})");
  // The dialog must be open before the input closes, or there would be nothing to abandon.
  ASSERT_TRUE(lines.until("dialog"));
  ::close(in[1]);  // the end of the input asks to exit
  loop.join();
  headless->stop();
  app.reset();
  headless->print_exit(outcome.code);
  // This closes the last write end of the pipe, so the loop below meets end of file instead of
  // waiting for its timeout.
  std::fclose(output);
  std::vector<Json> rest;
  while (auto line = lines.next()) rest.push_back(*line);
  // At least the destroyed window, the failed call 5 and the exit line are due. Only the exit line
  // has a fixed place, the last; the other two are searched for in any order.
  ASSERT_GE(rest.size(), 3u);
  EXPECT_TRUE(json::equal(rest.back(), Json{{"exit", 0}}));
  bool destroyed = false;
  bool abandoned = false;
  for (const auto& line : rest) {
    destroyed = destroyed || (line.contains("window") && line["window"] == "destroyed");
    abandoned = abandoned || (line.contains("reply") && line["reply"] == 5 &&
                              line["error"] == "The dialog was closed because the program is ending.");
  }
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(abandoned);
  ::close(in[0]);
  ::close(out[0]);
  std::fclose(diagnostics);
}

// The driver's own reading of its lines: ids come back as the JSON text sent, a line
// that repeats one of the protocol's keys is refused on standard error, a line past the
// limit is dropped with one sentence and the next line is read, and an unknown command
// of any length is named in a short sentence.
TEST(HeadlessDriver, ReadsItsInputExactlyAndWithinBounds) {
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Non-blocking, so that `read_stderr` stops when the pipe is empty although its write end is
  // still open.
  ASSERT_EQ(::pipe2(err, O_NONBLOCK), 0);
  std::FILE* output = ::fdopen(out[1], "w");
  std::FILE* diagnostics = ::fdopen(err[1], "w");
  auto headless =
      std::make_unique<headless::HeadlessDesktop>(in[0], output, diagnostics, fake::FakeSettings{});
  auto built = build_app(*headless);
  ASSERT_TRUE(built) << built.error();
  std::unique_ptr<App> app = std::move(built->app);
  RunOutcome outcome;
  std::thread loop([&] { outcome = app->run(); });
  // A write may take fewer bytes than offered, so it repeats until all are gone. No newline is
  // added, which lets one long line be sent in pieces.
  auto send = [&](std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(in[1], text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  std::string stderr_text;
  auto read_stderr = [&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0)
      stderr_text.append(buffer, static_cast<std::size_t>(n));
  };
  Lines lines(out[0]);
  ASSERT_TRUE(lines.until("window"));

  // The last brace closes the outer object, which each use opens with its own `op` and `id`.
  const std::string record = R"("cmd":"take_record","args":{"request":{"entity":"A"}}})";
  // Ids that a number type would change: the first is 2^64 + 1, beyond any 64-bit integer, "1.50"
  // could lose its zero and "1e2" could come back as 100.
  for (std::string id : {"18446744073709551617", "-12", "1.50", "1e2", "\"x\"", "0"}) {
    send(R"({"op":"invoke","id":)" + id + "," + record + "\n");
    auto text = lines.next_text();
    ASSERT_TRUE(text);
    // The raw text is compared, since parsing would hide a rewritten id.
    EXPECT_EQ(*text, R"({"reply":)" + id + R"(,"ok":true,"value":"A"})");
  }

  // Repeated protocol keys are refused; repeated keys inside the arguments are the
  // command's to refuse, and it answers.
  send(R"({"op":"invoke","id":7,"id":8,)" + record + "\n");
  send(R"({"op":"invoke","op":"quit","id":9,)" + record + "\n");
  send(R"({"op":"invoke","id":10,"cmd":"take_record","args":{"request":{"entity":"A","entity":"B"}}})"
       "\n");
  // The first answer must be number 10; a reply to one of the two lines before it would show up
  // here.
  auto answered = lines.next_text();
  ASSERT_TRUE(answered);
  EXPECT_EQ(json::parse(*answered).value()["reply"], 10) << *answered;

  // A line past the limit (256 MiB) is dropped whole; the line after it is read.
  const std::string block(1 << 20, 'x');
  send(R"({"op":"invoke","id":11,"cmd":"take_record","args":{"pad":")");
  // 257 blocks of 1 MiB make 269484032 bytes, about one block over the limit of 268435456. The
  // newline sent afterwards ends the dropped line.
  for (int i = 0; i < 257; ++i) send(block);
  send("\"}}\n");
  send(R"({"op":"invoke","id":12,)" + record + "\n");
  auto after = lines.next_text(std::chrono::seconds(120));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, R"({"reply":12,"ok":true,"value":"A"})");

  // An unknown command of a megabyte is named, cut short.
  const std::string long_name(1 << 20, 'n');
  send(R"({"op":"invoke","id":13,"cmd":")" + long_name + "\"}\n");
  auto unknown = lines.next();
  ASSERT_TRUE(unknown);
  const std::string error = (*unknown)["error"];
  // The name alone has 1048576 characters, so a bound of 300 shows that it was cut.
  EXPECT_LT(error.size(), 300u);
  // A result of 0 from `rfind` with position 0 means the text starts with these words.
  EXPECT_EQ(error.rfind("Command nnnn", 0), 0u) << error.substr(0, 40);
  EXPECT_NE(error.find("\u2026 not found"), std::string::npos) << error.substr(error.size() - 40);
  send(R"({"op":"invoke","id":14,"cmd":"no_such_thing"})"
       "\n");
  auto plain = lines.next();
  ASSERT_TRUE(plain);
  // A short name appears whole, with no ellipsis.
  EXPECT_EQ((*plain)["error"], "Command no_such_thing not found");

  ::close(in[1]);
  loop.join();
  headless->stop();
  app.reset();
  headless->print_exit(outcome.code);
  std::fclose(output);
  // Buffered text has to reach the pipe before `read_stderr` looks for it.
  std::fflush(diagnostics);
  read_stderr();
  EXPECT_NE(stderr_text.find("headless: ignored a line that gives the key /id more than once"),
            std::string::npos)
      << stderr_text;
  EXPECT_NE(stderr_text.find("headless: ignored a line that gives the key /op more than once"),
            std::string::npos)
      << stderr_text;
  EXPECT_NE(stderr_text.find("headless: dropped a line longer than 268435456 bytes\n"), std::string::npos)
      << stderr_text;
  // Neither refused line was answered.
  while (auto line = lines.next()) {
    // Window and exit lines carry no reply and are passed over.
    if (line->contains("reply")) {
      EXPECT_TRUE((*line)["reply"] != 7 && (*line)["reply"] != 8 && (*line)["reply"] != 9);
    }
  }
  ::close(in[0]);
  ::close(out[0]);
  ::close(err[0]);
  std::fclose(diagnostics);
}

}  // namespace
}  // namespace zdz::desktop
