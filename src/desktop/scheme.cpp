/*
 * Finds request headers by scanning them in stored order; a header with an empty value reads like
 * an absent one.
 */
#include "desktop/scheme.hpp"

#include "core/text.hpp"

namespace zdz::desktop {

namespace {}  // namespace

std::string SchemeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equals_ascii_case_insensitive(key, name)) return value;
  }
  return {};
}

}  // namespace zdz::desktop
