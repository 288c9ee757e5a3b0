// The program on a store folder that fills up or turns read-only while it runs, driven
// through its headless desktop: refused writes say why, and quitting still ends the
// program once nothing is left unsaved.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "support/program.hpp"

namespace zdz::e2e {
namespace {

Json invoke(int id, const std::string& cmd, Json request) {
  return invoke_line(id, cmd, Json{{"request", std::move(request)}});
}

// A small tmpfs of our own over the data folder, removed again at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at_);
    if (::mount("zdz-e2e", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    for (int i = 0; error_.empty() && i < mounts_; ++i) ::umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

  void empty() {
    std::filesystem::remove(at_ / "filler");
    std::filesystem::remove(at_ / "filler2");
  }

  // Writes filler until the file system refuses: the disk is full.
  void fill() {
    std::FILE* f = std::fopen((at_ / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(64 * 1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    // The last bytes a block could not take.
    std::FILE* g = std::fopen((at_ / "filler2").c_str(), "wb");
    if (g) {
      while (std::fputc('x', g) != EOF && std::fflush(g) == 0) {
      }
      std::fclose(g);
    }
  }
  // A read-only view laid over the folder: what the program opens from now on is
  // refused with EROFS (the program's open files keep the writable mount below busy,
  // so that one cannot be remounted).
  bool make_read_only() {
    if (::mount(at_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    ++mounts_;
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path at_;
  std::string error_;
  int mounts_ = 1;
};

std::optional<Json> reply_to(Program& program, int id) {
  while (auto line = program.next()) {
    if (line->contains("reply") && (*line)["reply"] == id) return line;
  }
  return std::nullopt;
}

// One class saved while the disk still takes writes, then the disk full or read-only.
void save_then_break(Program& program, SmallDisk& disk, const std::string& how) {
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  program.send(invoke(1, "native_local_entity_put",
                      {{"entity", "AppSettings"}, {"records", Json::array({{{"id", "a1"}, {"v", 1}}})}}));
  auto first = reply_to(program, 1);
  ASSERT_TRUE(first) << program.diagnostics();
  ASSERT_EQ((*first)["value"]["error"], nullptr) << first->dump();
  if (how == "full") {
    disk.fill();
  } else {
    ASSERT_TRUE(disk.make_read_only()) << std::strerror(errno);
  }
}

// Quits and expects the exit line with zero within 30 s.
void expect_quit_ends(Program& program) {
  program.send(Json{{"op", "quit"}});
  std::vector<Json> after;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = program.next(std::chrono::seconds(5));
    if (!line) break;
    after.push_back(*line);
    if (line->contains("exit")) break;
  }
  ASSERT_FALSE(after.empty()) << program.diagnostics();
  std::string seen;
  for (const Json& line : after) seen += line.dump() + "\n";
  EXPECT_EQ(after.back(), (Json{{"exit", 0}})) << seen << program.diagnostics();
  EXPECT_EQ(program.wait(), 0) << program.diagnostics();
}

// On a disk first full, then read-only: one class saved, the disk broken, `refuse` sends
// what the program must refuse, and then the quit must end the program.
void refuse_then_quit(const std::function<void(Program&, const std::string& how)>& refuse) {
  for (std::string how : {"full", "read-only"}) {
    SCOPED_TRACE(how);
    Home home;
    SmallDisk disk(home.root / "data");
    if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
    Program program({}, home.environment());
    save_then_break(program, disk, how);
    if (::testing::Test::HasFatalFailure()) return;
    refuse(program, how);
    if (::testing::Test::HasFatalFailure()) return;
    expect_quit_ends(program);
  }
}

// A refused write (rolled back, nothing pending) does not keep the program from
// quitting: the exit flush has nothing to save and writes nothing.
TEST(FullDisk, ARefusedWriteThenQuitExitsWithZero) {
  refuse_then_quit([](Program& program, const std::string& how) {
    program.send(invoke(2, "native_local_entity_put",
                        {{"entity", "Team"}, {"records", Json::array({{{"id", "c1"}}})}}));
    auto refused = reply_to(program, 2);
    ASSERT_TRUE(refused) << program.diagnostics();
    const std::string error = (*refused)["value"]["error"].is_string() ? (*refused)["value"]["error"] : "";
    EXPECT_NE(error.find(how == "full" ? "No space left on device" : "Read-only file system"),
              std::string::npos)
        << refused->dump();
  });
}

// A refused switch to live (the checkpoint, or the forced pass before it, cannot be
// written) leaves nothing pending that was not pending before, so the exit that follows
// has nothing to save either.
TEST(FullDisk, ARefusedLiveSwitchThenQuitExitsWithZero) {
  refuse_then_quit([](Program& program, const std::string& /*how*/) {
    program.send(invoke_line(2, "native_local_store_set_live", {{"showId", "show-1"}, {"live", true}}));
    auto refused = reply_to(program, 2);
    ASSERT_TRUE(refused) << program.diagnostics();
    EXPECT_EQ((*refused)["ok"], false) << refused->dump();

    program.send(invoke_line(3, "native_local_store_health"));
    auto health = reply_to(program, 3);
    ASSERT_TRUE(health) << program.diagnostics();
    EXPECT_EQ((*health)["value"]["pendingEntities"], Json::array()) << health->dump();
  });
}

// Once the disk has room again, the next save that leaves nothing pending clears the
// failure from the health.
TEST(FullDisk, TheHealthForgetsTheFailureAfterALaterSave) {
  Home home;
  SmallDisk disk(home.root / "data");
  if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  program.send(invoke(1, "native_local_entity_put", {{"entity", "Player"}, {"records", Json::array()}}));
  ASSERT_TRUE(reply_to(program, 1)) << program.diagnostics();
  disk.fill();
  Json put{{"entity", "AppSettings"}, {"records", Json::array({{{"id", "a1"}, {"v", 1}}})}};
  program.send(invoke(3, "native_local_entity_put", put));
  auto refused = program.until("event", "cvt-local-store-health");
  ASSERT_TRUE(refused) << program.diagnostics();
  EXPECT_NE((*refused)["payload"]["lastError"], nullptr) << refused->dump();
  EXPECT_EQ((*refused)["payload"]["consecutiveFailures"], 1) << refused->dump();

  disk.empty();
  program.send(invoke(2, "native_local_entity_put", put));
  auto reply = reply_to(program, 2);
  ASSERT_TRUE(reply) << program.diagnostics();
  EXPECT_EQ((*reply)["value"]["error"], nullptr) << reply->dump();
  auto health = program.until("event", "cvt-local-store-health");
  ASSERT_TRUE(health) << program.diagnostics();
  EXPECT_EQ((*health)["payload"]["lastError"], nullptr) << health->dump();
  EXPECT_EQ((*health)["payload"]["consecutiveFailures"], 0) << health->dump();
  EXPECT_EQ((*health)["payload"]["pendingEntities"], Json::array()) << health->dump();
  program.send(Json{{"op", "quit"}});
  EXPECT_TRUE(program.until("exit"));
  EXPECT_EQ(program.wait(), 0) << program.diagnostics();
}

}  // namespace
}  // namespace zdz::e2e
