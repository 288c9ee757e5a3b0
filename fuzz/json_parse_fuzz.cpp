// Feeds arbitrary bytes to the JSON reader. Whatever it accepts must keep the
// reader's promises: the canonical text reads back to an equal value and the same
// bytes, the pretty text to an equal value, and nothing nests past the limit. The
// canonical scan passes only the canonical text of an array, each element's bytes its
// own canonical text, and passes the canonical text of every array whose member names
// need no escape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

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

// The scan of `text` against what the reader and the writer make of it.
void check_scan(std::string_view text, const zdz::Json* value) {
  static constexpr std::string_view kWanted[] = {"id", "session_id"};
  std::vector<zdz::json::CanonicalElement> elements;
  if (!zdz::json::scan_canonical_array(text, kWanted, elements)) return;
  check(value != nullptr && value->is_array() && zdz::json::write_canonical(*value) == text);
  check(elements.size() == value->size());
  for (std::size_t i = 0; i < elements.size(); ++i)
    check(elements[i].text == zdz::json::write_canonical((*value)[i]));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zdz::json::parse_reporting_duplicates(text, {.keep_number_text = true});
  auto plain = zdz::json::parse(text);
  check(parsed.has_value() == plain.has_value());
  check_scan(text, parsed ? &parsed->value : nullptr);
  if (!parsed) return 0;
  const zdz::Json& value = parsed->value;
  check(depth_of(value) <= zdz::json::kMaxDepth);
  check(zdz::json::equal(value, *plain));

  std::string canonical = zdz::json::write_canonical(value);
  auto again = zdz::json::parse(canonical);
  check(again.has_value());
  check_scan(canonical, &*again);
  std::vector<zdz::json::CanonicalElement> elements;
  if (value.is_array() && canonical.find('\\') == std::string::npos)
    check(zdz::json::scan_canonical_array(canonical, {}, elements));
  check(zdz::json::equal(*again, value));
  check(zdz::json::write_canonical(*again) == canonical);

  auto pretty = zdz::json::parse(zdz::json::write_pretty(value));
  check(pretty.has_value());
  check(zdz::json::write_canonical(*pretty) == canonical);
  return 0;
}
