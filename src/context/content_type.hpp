#pragma once
// Content types of served files: by extension for the embedded front end, by the bytes'
// signature first for the user's media.

#include <string>
#include <string_view>

namespace zdz::context {

// The standard type of a file name's extension (compared without case);
// "application/octet-stream" for an unknown one. Text types carry "; charset=utf-8".
std::string content_type_for_name(std::string_view name);

// The type that the first bytes of a file show (at most 8,192 are looked at), else the
// type of its extension.
std::string sniff_content_type(std::string_view head, std::string_view name);

}  // namespace zdz::context
