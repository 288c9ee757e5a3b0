// A request path as the file server reads it: percent-decoding, then the resolver over
// a small game folder with a link that leaves it. Whatever it resolves lies inside.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/percent.hpp"
#include "core/text.hpp"
#include "local_games/local_game_files.hpp"
#include "run_folder.hpp"

namespace fs = std::filesystem;

namespace {
const fs::path& game_folder() {
  static const zdz::fuzz::RunFolder run("zdz-fuzz-game-XXXXXX");
  static const fs::path folder = [] {
    const fs::path& root = run.root;
    fs::create_directories(root / "game/sub");
    std::ofstream(root / "game/index.html") << "x";
    std::ofstream(root / "game/sub/a.js") << "x";
    std::ofstream(root / "secret.txt") << "x";
    fs::create_symlink(root / "secret.txt", root / "game/out.txt");
    return root / "game";
  }();
  return folder;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const auto decoded = zdz::text::percent_decode(target, zdz::text::StrayPercent::kRefused);
  if (!decoded || !zdz::text::is_valid_utf8(*decoded)) return 0;
  const auto resolved = zdz::local_games::resolve_game_file(game_folder(), *decoded);
  if (!resolved) return 0;
  const std::string inside = game_folder().string() + "/";
  if (resolved->string().rfind(inside, 0) != 0) std::abort();
  return 0;
}
