#pragma once
// A failed file call as the error of a `Result`, for code whose sentences quote the
// system's own text as it is ("No space left on device (os error 28)").

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/files.hpp"
#include "core/result.hpp"

namespace zdz {

inline Failure fail(const files::IoError& error) { return Failure(error.message); }

template <class T>
concept FileErrorRef = std::same_as<std::remove_cvref_t<T>, files::IoError>;
template <class T>
concept SentenceHead = std::convertible_to<const T&, std::string_view>;

// The system's text after a sentence of the caller's: `fail(kCouldNotSave, written.error())`
// gives "Could not save the music library: No space left on device (os error 28)". The
// error is taken as it comes (a forwarding reference), so that this `fail`, and not the
// formatting one, is the better match for a prefix and an error.
Failure fail(const SentenceHead auto& prefix, FileErrorRef auto&& error) {
  const std::string_view head = prefix;
  std::string text;
  text.reserve(head.size() + error.message.size());
  text.append(head).append(error.message);
  return Failure(std::move(text));
}

}  // namespace zdz
