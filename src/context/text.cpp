/*
 * Forwards the comparison that ignores ASCII case to the core text helper.
 */
#include "context/text.hpp"

#include <cstdint>

#include "core/text.hpp"

namespace zdz::context {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return zdz::text::equals_ascii_case_insensitive(a, b);
}

}  // namespace zdz::context
