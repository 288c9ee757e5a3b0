/*
 * Four writer threads grant files, and one of them also a folder, on one shared AssetScope while
 * four reader threads keep asking it. The writers end by themselves and the readers only once the
 * shared done flag is set, so the writers are joined first. Afterwards each grant must hold and a
 * name nobody granted must be refused.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "context/context.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zdz::context::AssetScope;

// Grants arrive from command tasks while the asset scheme answers on other threads.
TEST(AssetScopeConcurrency, GrantsWhileOtherThreadsAsk) {
  zdz::test_support::TempDir temp("zdz-scope");
  const fs::path root = temp.path();
  constexpr int kWriters = 4, kFilesEach = 50;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kFilesEach; ++i)
      std::ofstream(root / ("f" + std::to_string(w) + "-" + std::to_string(i)));
  }
  fs::create_directories(root / "folder" / "sub");
  AssetScope scope(root / "Documents");

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it while the thread runs; what is
    // captured by reference outlives the joins.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kFilesEach; ++i) {
        if (!scope.allow_file(root / ("f" + std::to_string(w) + "-" + std::to_string(i)))) failures++;
      }
      if (w == 0 && !scope.allow_directory(root / "folder")) failures++;
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        (void)scope.allows(root / "f0-0");
        (void)scope.allows(root / "folder" / "sub" / "x");
      }
    });
  }
  // The writers fill the first kWriters slots. Joining a reader before done is set would wait
  // forever.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(failures.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kFilesEach; ++i) {
      EXPECT_TRUE(scope.allows(root / ("f" + std::to_string(w) + "-" + std::to_string(i))));
    }
  }
  EXPECT_TRUE(scope.allows(root / "folder" / "sub" / "x"));
  // Grants for files in root must not open root itself.
  EXPECT_FALSE(scope.allows(root / "g"));
  fs::remove_all(root);
}

}  // namespace
