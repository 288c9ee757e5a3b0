// The local game file server's Range parser against any bytes: it never crashes, and a
// range it answers lies inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local_games/local_game_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = (length << 8) | data[i];
  const std::string_view value(reinterpret_cast<const char*>(data + 8), size - 8);
  const auto range = zdz::local_games::parse_byte_range(value, length);
  if (range && (range->first > range->last || range->last >= length)) std::abort();
  return 0;
}
