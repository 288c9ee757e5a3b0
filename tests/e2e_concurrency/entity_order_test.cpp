// Entity commands sent in one burst through the headless program: the store applies
// them in the order the pages sent them, whichever worker runs each one.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/program.hpp"

namespace zdz::e2e {
namespace {

Json invoke(std::uint64_t id, const std::string& cmd, Json request) {
  Json line = Json::object();
  line["op"] = "invoke";
  line["id"] = id;
  line["cmd"] = cmd;
  line["args"] = Json{{"request", std::move(request)}};
  return line;
}

// Writes `count` puts of one record, then a read of the class, in a single write; the
// replies in the order they arrive, by id.
struct Burst {
  std::vector<std::pair<std::uint64_t, Json>> replies;
  Json read;
};

Burst burst(Program& program, std::uint64_t first_id, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    Json request = {{"entity", "AppSettings"}, {"records", Json::array({Json{{"id", "same"}, {"v", i}}})}};
    text += json::write_compact(invoke(first_id + static_cast<std::uint64_t>(i) - 1,
                                       "native_local_entity_put", std::move(request))) +
            "\n";
  }
  const std::uint64_t read_id = first_id + static_cast<std::uint64_t>(count);
  text += json::write_compact(invoke(read_id, "native_local_entity_all", Json{{"entity", "AppSettings"}}));
  program.send_text(text);
  Burst out;
  while (out.read.is_null()) {
    auto line = program.next();
    if (!line) {
      ADD_FAILURE() << "the burst was not answered: " << program.diagnostics();
      return out;
    }
    if (!line->contains("reply")) continue;
    std::uint64_t id = (*line)["reply"];
    if (id == read_id) {
      out.read = *line;
    } else {
      out.replies.emplace_back(id, *line);
    }
  }
  return out;
}

TEST(EntityOrder, PutsToOneRecordApplyInTheOrderSent) {
  Home home;
  Program program({}, home.environment());
  ASSERT_TRUE(program.until("window", "created")) << program.diagnostics();
  constexpr int kPuts = 50;
  std::uint64_t next_id = 1;
  std::uint64_t last_revision = 0;
  for (int round = 0; round < 6; ++round) {
    Burst b = burst(program, next_id, kPuts);
    ASSERT_EQ(b.replies.size(), static_cast<std::size_t>(kPuts));
    // Each put's revision is the one of its place in the burst, and the replies come
    // in that order too.
    std::map<std::uint64_t, std::uint64_t> revision_of;
    std::uint64_t previous = last_revision;
    for (const auto& [id, reply] : b.replies) {
      ASSERT_TRUE(reply["ok"]) << json::write_compact(reply);
      const Json& value = reply["value"];
      ASSERT_TRUE(value["error"].is_null()) << json::write_compact(reply);
      EXPECT_EQ(value["durable"], true);
      const std::uint64_t revision = value["revision"];
      EXPECT_GT(revision, previous) << "reply to put " << id;
      previous = revision;
      revision_of[id] = revision;
    }
    for (const auto& [id, revision] : revision_of) {
      EXPECT_EQ(revision, last_revision + (id - next_id) + 1) << "put " << id << " of round " << round;
    }
    ASSERT_TRUE(b.read["ok"]) << json::write_compact(b.read);
    const Json& rows = b.read["value"]["value"];
    ASSERT_EQ(rows.size(), 1u) << json::write_compact(b.read);
    EXPECT_EQ(rows[0]["v"], kPuts) << "round " << round;
    // The read sees every put sent before it.
    EXPECT_EQ(b.read["value"]["revision"], last_revision + kPuts);
    last_revision += kPuts;
    next_id += kPuts + 1;
  }
  program.send(Json{{"op", "quit"}});
  EXPECT_TRUE(program.until("exit"));
  EXPECT_EQ(program.wait(), 0) << program.diagnostics();
}

}  // namespace
}  // namespace zdz::e2e
