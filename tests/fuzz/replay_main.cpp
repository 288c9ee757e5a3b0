// Feeds every file of the seed folders named on the command line, one at a time and in
// name order, to a fuzz target's entry point: the normal test build replays the seeds
// without libFuzzer, so a reader change that breaks one (a crash, a sanitizer report, a
// failed check of the target) fails the test command. An empty or unreadable folder
// fails too, so a moved seed folder is not a silent pass.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool read_whole(const fs::path& file, std::vector<std::uint8_t>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER...\n", argv[0]);
    return 2;
  }
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> seeds;
    std::error_code error;
    for (fs::directory_iterator it(argv[i], error), end; !error && it != end; it.increment(error)) {
      if (it->is_regular_file(error)) seeds.push_back(it->path());
    }
    if (error) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.message().c_str());
      return 1;
    }
    if (seeds.empty()) {
      std::fprintf(stderr, "%s: no seeds\n", argv[i]);
      return 1;
    }
    std::sort(seeds.begin(), seeds.end());
    for (const auto& seed : seeds) {
      std::vector<std::uint8_t> bytes;
      if (!read_whole(seed, bytes)) {
        std::fprintf(stderr, "%s: cannot be read\n", seed.c_str());
        return 1;
      }
      // The name goes out first: a seed that crashes the target is then the last named.
      std::fprintf(stderr, "seed %s (%zu bytes)\n", seed.filename().c_str(), bytes.size());
      (void)LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    replayed += seeds.size();
  }
  std::printf("%zu seeds replayed\n", replayed);
  return 0;
}
