#pragma once
// The crash tests that cut a run at every write one by one take minutes as one test; as
// shards (each the cut points whose index leaves its shard number when divided by the
// shard count) `ctest -j` runs them side by side, and together they still cut at every
// point.
//
//   class ArchiveCuts : public test_support::CutShard {};
//   TEST_P(ArchiveCuts, ...) { for (int k = first_cut(); ...; k += kCutShards) ... }
//   ZDZ_CUT_SHARDS(ArchiveCuts);

#include <gtest/gtest.h>

#include <cstddef>

namespace zdz::test_support {

inline constexpr int kCutShards = 4;

class CutShard : public ::testing::TestWithParam<int> {
 protected:
  // The shard's first cut point when they are counted from 1; then every kCutShards-th.
  static int first_cut() { return GetParam() + 1; }
  // The shard's first index into a list of cut points; then every kCutShards-th.
  static std::size_t first_index() { return static_cast<std::size_t>(GetParam()); }
};

}  // namespace zdz::test_support

#define ZDZ_CUT_SHARDS(suite) \
  INSTANTIATE_TEST_SUITE_P(Shards, suite, ::testing::Range(0, ::zdz::test_support::kCutShards))
