/*
 * Checks how a panic travels: it is thrown as an exception with a message and a source place, a
 * catch block turns that or another thrown value into a PanicInfo, and report_panic hands such a
 * record to the one installed hook. Tests that swap the hook run on a fixture whose recorder
 * collects what reaches it.
 */
#include "core/panic.hpp"
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zdz::PanicInfo;

// Restores the process-wide hook whatever the test does.
class PanicHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder captures this, so it must be uninstalled before the fixture object is
    // destroyed; TearDown does that.
    previous_ = zdz::set_panic_hook([this](const PanicInfo& i) { seen_.push_back(i); });
  }
  void TearDown() override { zdz::set_panic_hook(previous_); }
  zdz::PanicHook previous_;
  std::vector<PanicInfo> seen_;
};

TEST(Panic, CarriesMessageAndTheCallersPlace) {
  // The offset must match the distance to the panic call, two lines down; a line inserted between
  // them breaks the check.
  unsigned line = __LINE__ + 2;
  try {
    zdz::panic("store lock lost");
  } catch (const zdz::PanicError& error) {
    EXPECT_STREQ(error.what(), "store lock lost");
    EXPECT_NE(error.location().file.find("panic_test.cpp"), std::string::npos);
    EXPECT_EQ(error.location().line, line);
    EXPECT_GT(error.location().column, 0u);
    return;
  }
  FAIL() << "panic did not throw";
}

TEST(Panic, InfoFromEveryKindOfThrownValue) {
  struct Case {
    std::function<void()> raise;
    // Tells an empty message from none: runtime_error("") gives true with "", while the int 42
    // gives false.
    bool has_message;
    std::string message;
    bool own_place;  // placed where raised rather than at the catching boundary
  };
  const std::vector<Case> cases = {
      {[] { zdz::panic("boom"); }, true, "boom", true},
      {[] { throw std::runtime_error("disk gone"); }, true, "disk gone", false},
      {[] { throw std::string("text"); }, true, "text", false},
      {[] { throw "literal"; }, true, "literal", false},
      {[] { throw std::runtime_error(""); }, true, "", false},
      {[] { throw 42; }, false, "", false},
  };
  for (const Case& c : cases) {
    PanicInfo info;
    unsigned catch_line = 0;
    try {
      c.raise();
    } catch (...) {
      // Points at the next line, whose call supplies the place for values that carry none, so the
      // two must stay adjacent.
      catch_line = __LINE__ + 1;
      info = zdz::panic_info_from_current_exception();
    }
    EXPECT_EQ(info.has_message, c.has_message) << c.message;
    EXPECT_EQ(info.message, c.message);
    EXPECT_NE(info.location.file.find("panic_test.cpp"), std::string::npos);
    if (c.own_place) {
      EXPECT_NE(info.location.line, catch_line);
    } else {
      EXPECT_EQ(info.location.line, catch_line);
    }
  }
  // No exception is being handled here, so there is no message to find.
  EXPECT_FALSE(zdz::panic_info_from_current_exception().has_message);
}

TEST_F(PanicHookTest, HooksChainAndTheDefaultComesBack) {
  std::vector<std::string> order;
  // The hook being replaced is the fixture's recorder; the new one chains to it.
  zdz::PanicHook recorder = zdz::set_panic_hook({});
  // order is captured by reference, so this hook must be replaced before the test returns.
  zdz::set_panic_hook([&order, recorder](const PanicInfo& info) {
    order.push_back("outer:" + info.message);
    recorder(info);
  });
  zdz::report_panic(PanicInfo{"m", {"f.cpp", 1, 2}, true});
  EXPECT_EQ(order, std::vector<std::string>{"outer:m"});
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].location.file, "f.cpp");

  // An empty hook restores the default, which writes the failure part to stderr.
  zdz::set_panic_hook({});
  testing::internal::CaptureStderr();
  zdz::report_panic(PanicInfo{"two\nlines", {"src/x.cpp", 270, 14}, true});
  // Without a message the output ends after the column, with no colon or message line.
  zdz::report_panic(PanicInfo{"", {"src/y.cpp", 3, 4}, false});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "panicked at src/x.cpp:270:14:\ntwo\nlines\npanicked at src/y.cpp:3:4\n");
  // Still one entry: the replaced hook saw neither of the last two reports.
  EXPECT_EQ(order.size(), 1u);
}

TEST_F(PanicHookTest, ThrowingHookIsContained) {
  zdz::set_panic_hook([](const PanicInfo&) { throw std::runtime_error("hook broke"); });
  EXPECT_NO_THROW(zdz::report_panic(PanicInfo{"x", {}, true}));
}

}  // namespace
