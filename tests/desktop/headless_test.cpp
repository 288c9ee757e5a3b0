// The headless driver in process: lines in, lines out, over pipes, with an
// application of test commands on top.

#include "desktop/headless/headless.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "core/json.hpp"
#include "desktop/app.hpp"
#include "desktop/command_call.hpp"

namespace zdz::desktop {
namespace {

struct NameRequest {
  std::string entity;
  static Result<NameRequest> read_json(const json::Source& source) {
    NameRequest r;
    json::RecordReader reader(source, "EntityNameRequest");
    reader.field("entity", r.entity);
    return reader.finish(r);
  }
};

bool commands(CommandCall& call) {
  if (call.name() == "take_record") {
    auto request = call.arg<NameRequest>("request");
    if (!request) return (void)call.fail(request.error()), true;
    return (void)call.ok(request->entity), true;
  }
  if (call.name() == "ask_folder") {
    return (void)call.on_blocking_pool([](App& app) -> Result<Json> {
      DialogRequest request;
      request.title = "Choose your VirtualDJ folder";
      auto folder = app.pick_folder_dialog(request);
      if (!folder) return Failure(folder.error());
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

class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<Json> next() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string text = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return json::parse(text).value();
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return std::nullopt;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof(buffer));
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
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

TEST(HeadlessDriver, DialogsRecordsEventsAndTheLastLine) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::FILE* output = ::fdopen(out[1], "w");
  std::FILE* diagnostics = std::tmpfile();
  auto headless =
      std::make_unique<headless::HeadlessDesktop>(in[0], output, diagnostics, fake::FakeSettings{});
  AppBuilder builder;
  builder.info(AppInfo{"com.example.test", "Test", "1.0.0", {}});
  builder.dialog_service();
  builder.invoke_handler(commands);
  builder.setup([](App& app) -> Result<void> {
    WindowConfig main;
    main.title = "Test";
    return WindowBuilder(app, main).build().map([](Window) {});
  });
  auto built = builder.build(headless->take_backend());
  ASSERT_TRUE(built) << built.error();
  std::unique_ptr<App> app = std::move(built->app);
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
  auto event = lines.until("event");
  ASSERT_TRUE(event);
  EXPECT_TRUE(json::equal(
      *event, Json{{"event", "cvt-local-store-health"}, {"target", "*"}, {"payload", {{"revision", 1}}}}));
  auto announced = lines.until("reply");
  ASSERT_TRUE(announced);
  EXPECT_EQ((*announced)["reply"], "four");

  // A dialog still open when the program ends answers its call with a failure.
  send(R"({"op":"invoke","id":5,"cmd":"ask_folder","args":{}})");
  ASSERT_TRUE(lines.until("dialog"));
  ::close(in[1]);  // the end of the input asks to exit
  loop.join();
  headless->stop();
  app.reset();
  headless->print_exit(outcome.code);
  std::fclose(output);
  std::vector<Json> rest;
  while (auto line = lines.next()) rest.push_back(*line);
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

}  // namespace
}  // namespace zdz::desktop
