#pragma once
// Small text helpers of the scheme handlers.

#include <string>
#include <string_view>

#include "core/percent.hpp"

namespace zdz::context {

// Replaces every "%XX" (two hexadecimal digits) by its byte; a "%" not followed by two
// digits stays as it is. The result is bytes, not yet checked as UTF-8.
using zdz::text::percent_decode;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace zdz::context
