/*
 * Writes each generated page global script to a temporary file, passes the files in index order to
 * a checker run by Node, and judges by its exit code and exact output. The run helper starts both
 * the search for Node and the check through the shell.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "context/context.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// status receives the wait status from pclose, not a plain exit code, or -1 when no pipe could be
// opened.
std::string run(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  status = ::pclose(pipe);
  return output;
}

// The page global scripts as the program embeds them, run by Node in a page-like global
// with a fake bridge (page_api_check.js holds the checks).
TEST(PageApi, TheEmbeddedScriptsSpeakTheBridgeWireForm) {
  int status = 0;
  // The path ends with a newline, which must go before more arguments are added, or the shell
  // would end the command there.
  std::string node = run("command -v node 2>/dev/null", status);
  if (status != 0 || node.empty()) GTEST_SKIP() << "Node is not installed";
  while (!node.empty() && (node.back() == '\n' || node.back() == '\r')) node.pop_back();

  auto built = zdz::context::generated_context(zdz::context::fixture_frontend_tables());
  ASSERT_TRUE(built);
  zdz::test_support::TempDir temp("zdz-page-api");
  const fs::path dir = temp.path();
  std::string command = node + " " + std::string(ZDZ_TEST_SOURCE_DIR) + "/page_api_check.js";
  for (std::size_t i = 0; i < built->page_global_scripts.size(); ++i) {
    fs::path file = dir / ("script-" + std::to_string(i) + ".js");
    std::ofstream(file, std::ios::binary) << built->page_global_scripts[i];
    command += " " + file.string();
  }
  // Error output is joined in so that a failure shows it.
  std::string output = run(command + " 2>&1", status);
  fs::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(output, "page API ok\n");
}

}  // namespace
