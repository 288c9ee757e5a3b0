// The read-back records: which argument shapes the reader takes, and the two written
// forms of the plan.

#include <gtest/gtest.h>

#include "core/json_record.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback.hpp"

namespace zdz::recovery {
namespace {

// Each row is parsed on its own. Accepted are an object with its two keys in either order, or a
// two-element array in the order marker, pair. The inner pair is stricter: it must be an object
// with exactly `queue` and `map`, and `[null,null]` is refused.
TEST(BrowserReadback, TheReaderTakesOnlyTheExactShapes) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {R"({"marker":null,"pair":{"queue":null,"map":null}})", nullptr},
      {R"([null,{"queue":null,"map":null}])", nullptr},
      {R"({"pair":{"map":"{}","queue":"[]"},"marker":"r"})", nullptr},
      {R"({"marker":null,"pair":{"queue":"","map":null}})", nullptr},
      {R"({"marker":null})", "missing field `pair`"},
      {R"({"pair":{"queue":null,"map":null}})", "missing field `marker`"},
      {R"({"marker":null,"pair":{"queue":null,"map":null},"extra":1})", "unknown field `extra`"},
      {R"({"marker":null,"marker":null,"pair":{"queue":null,"map":null}})", "duplicate field `marker`"},
      {R"({"marker":5,"pair":{"queue":null,"map":null}})", "invalid type"},
      {R"([null])", "invalid length 1"},
      {R"([null,{"queue":null,"map":null},3])", "invalid length 3"},
      {R"({"marker":null,"pair":{"queue":null}})", "Incomplete WebView readback."},
      {R"({"marker":null,"pair":{"queue":null,"map":null,"x":null}})", "Incomplete WebView readback."},
      {R"({"marker":null,"pair":{"queue":null,"other":null}})", "Incomplete WebView readback."},
      {R"({"marker":null,"pair":[null,null]})", "Incomplete WebView readback."},
      {R"({"marker":null,"pair":"[]"})", "Incomplete WebView readback."},
      {R"({"marker":null,"pair":{"queue":null,"queue":null,"map":null}})", "Incomplete WebView readback."},
      {R"({"marker":null,"pair":{"queue":5,"map":null}})", "Invalid WebView readback."},
      {R"({"marker":null,"pair":{"queue":null,"map":{}}})", "Invalid WebView readback."},
  };
  for (const auto& c : cases) {
    auto read = json::read_record<Observation>(c.text);
    if (!c.error) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
      continue;
    }
    // Stops the test here, because the next line may ask for the error only when the read failed.
    ASSERT_FALSE(read) << c.text;
    // Searches for a part of the message, so the reader may put more text around it, such as a
    // position.
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
  }
}

TEST(BrowserReadback, EmptyTextAndNullStayApartAndAreWrittenAsRead) {
  auto read = json::read_record<Observation>(R"({"marker":null,"pair":{"map":"{}","queue":""}})");
  ASSERT_TRUE(read) << read.error();
  // An absent queue would compare unequal to an optional that holds an empty string, so this tells
  // "" from null.
  EXPECT_EQ(read->pair.queue, std::optional<std::string>(""));
  EXPECT_FALSE(read->marker);
  // The map equals the one that was read and the queue stays unset, so the inequality below can
  // come only from "" against null.
  Legacy none;
  none.map = "{}";
  EXPECT_FALSE(read->pair == none);
  // The input had `map` before `queue`. The output has `queue` first, so the written order is
  // fixed and not taken from the input.
  EXPECT_EQ(json::write_compact(serialize_observation(*read)),
            R"({"marker":null,"pair":{"queue":"","map":"{}"}})");
}

TEST(BrowserReadback, ThePlanHasAnOrderedAndASortedForm) {
  RecoveryPlan plan;
  plan.id = "0b3c2a36-4f0e-4d7e-9a55-8d6f1b2c3d4e";
  plan.receipt = std::string(64, 'a');
  // The original's map stays unset, and both forms must write it as null and not leave the key
  // out.
  plan.original.queue = "[1]";
  plan.target.queue = "[]";
  plan.target.map = "{}";
  const std::string r = plan.receipt;
  EXPECT_EQ(json::write_compact(plan.to_json()),
            R"({"id":")" + plan.id + R"(","receipt":")" + r +
                R"(","original":{"queue":"[1]","map":null},"target":{"queue":"[]","map":"{}"}})");
  // Keys are in alphabetical order at both levels here: `original` moves before `receipt`, and
  // `map` before `queue`.
  EXPECT_EQ(json::write_compact(plan.to_sorted_json()),
            R"({"id":")" + plan.id + R"(","original":{"map":null,"queue":"[1]"},"receipt":")" + r +
                R"(","target":{"map":"{}","queue":"[]"}})");
}

}  // namespace
}  // namespace zdz::recovery
