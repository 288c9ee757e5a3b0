// The two readers of local game files and the signed answer of an installed game,
// against any bytes: the first byte picks the reader. Nothing crashes, and what a
// reader accepts keeps its rules.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/json_record.hpp"
#include "local_games/installed_connection.hpp"
#include "local_games/local_game_descriptor.hpp"
#include "local_games/local_game_registrations.hpp"
#include "run_folder.hpp"

namespace fs = std::filesystem;

namespace {
// Hands the bytes after the first to one of three parsers. Two of them take a path, so their bytes
// are first written into a run folder made on first use; the third parses from memory. An accepted
// installed descriptor must also pass its validator, or the run aborts.
const fs::path& folder() {
  static const zdz::fuzz::RunFolder run("zdz-fuzz-readers-XXXXXX");
  static const fs::path path = [] {
    const fs::path& root = run.root;
    std::ofstream(root / "index.html") << "x";
    return root;
  }();
  return path;
}

// Each input overwrites the file of the same name, so nothing of a longer earlier input remains.
// The stream is a temporary that closes at the end of its statement, so the bytes are written out
// before the path is returned.
fs::path put(const char* name, std::string_view bytes) {
  const fs::path path = folder() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder picks the parser: a first byte of 4 gives 1, the registration reader.
  switch (data[0] % 3) {
    case 0: {
      const auto read = zdz::local_games::read_game_descriptor(put("corva-game.json", bytes));
      if (read) {
        if (const auto* installed = std::get_if<zdz::local_games::InstalledDescriptor>(&*read)) {
          if (!zdz::local_games::validate_installed_descriptor(*installed)) std::abort();
        }
      }
      break;
    }
    case 1:
      (void)zdz::local_games::read_registration(put("registration.json", bytes));
      break;
    default: {
      const auto surfaces = zdz::json::read_record<zdz::local_games::SignedSurfaces>(bytes);
      if (surfaces) (void)zdz::local_games::game_page_path_is_valid(surfaces->producer);
      break;
    }
  }
  return 0;
}
