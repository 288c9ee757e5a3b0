#pragma once
// The Studio package of a test release: one clip at "Speed Stack/clip.mp4", named by
// its manifest for round 1, zipped by Python's zipfile.

#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "media_packages/package_support.hpp"
#include "support/files.hpp"

namespace zdz::content::testing {

// Writes the package holding `clip` as `zip` and answers its bytes.
inline std::string release_package(const std::filesystem::path& zip, const std::string& clip) {
  const Json manifest = {
      {"format", "zideruduzu-av-pack"},
      {"version", 1},
      {"layoutVersion", 2},
      {"files", Json::array({{{"path", "Speed Stack/clip.mp4"},
                              {"sha256", crypto::sha256_hex(clip)},
                              {"size", clip.size()}}})},
      {"assignments",
       {{"round-1", {{"path", "Speed Stack/clip.mp4"}, {"sha256", crypto::sha256_hex(clip)}}}}}};
  media::testing::python_zip(
      zip, Json::array({{{"name", "zideruduzu-av-manifest.json"}, {"data", manifest.dump()}},
                        {{"name", "Speed Stack/clip.mp4"}, {"data", clip}}}));
  return test_support::slurp(zip);
}

}  // namespace zdz::content::testing
