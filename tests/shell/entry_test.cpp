// The pieces of the process entry: the display switches, the browser-arguments rule,
// the context thread's stack.

#include "shell/entry.hpp"
#include <gtest/gtest.h>

#include <pthread.h>

namespace zdz::shell {
namespace {

TEST(ProcessEntry, DisplaySwitchesAreTheWholeCommandLineSpelledExactly) {
  struct Case {
    std::vector<std::string> args;
    DisplaySwitch mode;
  } cases[] = {
      {{"--corva-setup-game-display"}, DisplaySwitch::Setup},
      {{"--corva-setup-game-display-ci"}, DisplaySwitch::SetupNonInteractive},
      {{"--corva-enable-game-display"}, DisplaySwitch::Enable},
      {{"--corva-disable-game-display"}, DisplaySwitch::Disable},
      {{}, DisplaySwitch::None},
      {{"--corva-setup-game-display", "x"}, DisplaySwitch::None},
      {{"x", "--corva-setup-game-display"}, DisplaySwitch::None},
      {{"--CORVA-SETUP-GAME-DISPLAY"}, DisplaySwitch::None},
      {{"--corva-setup-game-display="}, DisplaySwitch::None},
      {{"-corva-setup-game-display"}, DisplaySwitch::None},
  };
  for (const auto& c : cases) EXPECT_EQ(display_switch(c.args), c.mode) << ::testing::PrintToString(c.args);
}

TEST(ProcessEntry, BrowserArgumentsAllowAutoplayUnlessAPolicyIsThere) {
  EXPECT_EQ(browser_arguments_update(nullptr), " --autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(browser_arguments_update(""), " --autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(browser_arguments_update("--disable-gpu "),
            "--disable-gpu  --autoplay-policy=no-user-gesture-required");
  EXPECT_EQ(browser_arguments_update("--a --autoplay-policy=user-gesture-required --b"), std::nullopt);
  EXPECT_EQ(browser_arguments_update("--autoplay-policy="), std::nullopt);
  // A value that is not UTF-8 counts as empty, even when it holds the policy.
  EXPECT_EQ(browser_arguments_update("--x \xff --autoplay-policy=y"),
            " --autoplay-policy=no-user-gesture-required");
}

TEST(ProcessEntry, TheContextThreadHasAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  pthread_t caller = pthread_self();
  auto failure = run_on_thread_with_stack(kContextStackBytes, [&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  EXPECT_FALSE(failure);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, std::size_t{8388608});
  // A stack the system cannot give is the fatal sentence, not a crash.
  auto refused = run_on_thread_with_stack(std::size_t{1}, [] {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("unable to create thread with 8MiB stack: ", 0), 0u) << *refused;
}

}  // namespace
}  // namespace zdz::shell
