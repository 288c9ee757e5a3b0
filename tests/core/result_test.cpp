#include "core/result.hpp"
#include <gtest/gtest.h>

namespace {

zdz::Result<int> half(int n) {
  if (n % 2 != 0) return zdz::fail("Cannot halve {} exactly.", n);
  return n / 2;
}

TEST(Result, CarriesTheSentenceExactly) {
  EXPECT_EQ(*half(4), 2);
  auto odd = half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "Cannot halve 3 exactly.");
  EXPECT_EQ(zdz::sentence("Command {} not found", "x"), "Command x not found");
}

}  // namespace
