#pragma once
// The one rule every path inside a media package obeys, so that a package written on
// one system unpacks to the same names on every other, and no name can leave the
// folder it is unpacked into.
//
// Pure functions; any thread.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zdz::media {

// "Unsafe portable path: " followed by the path.
inline constexpr std::string_view kUnsafePortablePath = "Unsafe portable path: ";

inline constexpr std::size_t kMaxPortablePathBytes = 1000;

// The path unchanged when it obeys the portable path rule:
//  - 1 to 1000 bytes, no "\" anywhere, no leading "/";
//  - every "/"-separated component is non-empty, not "." or "..", and does not end
//    with a space or a dot;
//  - no code point below 32 or from 127 to 159 (the text is read as UTF-8; a byte
//    that is no UTF-8 counts as itself), none of < > : " | ? *;
//  - no component whose part before its first dot is a device name (CON, PRN, AUX,
//    NUL, COM1-COM9, LPT1-LPT9; ASCII case ignored).
// Otherwise kUnsafePortablePath and the path.
Result<std::string> validate_portable_path(std::string_view path);

// The same rule under the name the package writer uses: one function.
inline Result<std::string> check_portable_path(std::string_view path) { return validate_portable_path(path); }

}  // namespace zdz::media
