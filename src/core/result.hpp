#pragma once
// Results whose error is a whole sentence for the user, kept exactly as written.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace zdz {

template <class T>
using Result = tl::expected<T, std::string>;

using Failure = tl::unexpected<std::string>;

// The error side of a Result: `return fail("The media subfolder is not valid.");`
inline Failure fail(std::string sentence) { return Failure(std::move(sentence)); }

// Fills a sentence template. Templates with named placeholders ("{name}") are kept
// in the constants headers with `{}` in their place and the written form beside them.
template <class... Args>
std::string sentence(fmt::format_string<Args...> templ, Args&&... args) {
  return fmt::format(templ, std::forward<Args>(args)...);
}

template <class... Args>
Failure fail(fmt::format_string<Args...> templ, Args&&... args) {
  return Failure(fmt::format(templ, std::forward<Args>(args)...));
}

}  // namespace zdz
