// Feeds arbitrary bytes to the JSON reader. Whatever it accepts must keep the
// reader's promises: the canonical text reads back to an equal value and the same
// bytes, the pretty text to an equal value, and nothing nests past the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

namespace {

std::size_t depth_of(const zdz::Json& v) {
  if (!v.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : v) {
    std::size_t d = depth_of(child);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zdz::json::parse_reporting_duplicates(text, {.keep_number_text = true});
  auto plain = zdz::json::parse(text);
  check(parsed.has_value() == plain.has_value());
  if (!parsed) return 0;
  const zdz::Json& value = parsed->value;
  check(depth_of(value) <= zdz::json::kMaxDepth);
  check(zdz::json::equal(value, *plain));

  std::string canonical = zdz::json::write_canonical(value);
  auto again = zdz::json::parse(canonical);
  check(again.has_value());
  check(zdz::json::equal(*again, value));
  check(zdz::json::write_canonical(*again) == canonical);

  auto pretty = zdz::json::parse(zdz::json::write_pretty(value));
  check(pretty.has_value());
  check(zdz::json::write_canonical(*pretty) == canonical);
  return 0;
}
