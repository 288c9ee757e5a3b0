#pragma once
// Small file routines of the media library on top of the FileOps seam and its helpers.
// Internal to the media folder. Errors are the system's text
// ("No such file or directory (os error 2)").

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/files_util.hpp"
#include "core/result.hpp"

namespace zdz::media::mfiles {

namespace fs = std::filesystem;

// `root` joined with `relative` (plain names), creating what is missing. Every
// component must be a real folder, never a link, so the result stays inside `root`.
// Refuses with `refusal` when a component exists as something else.
Result<fs::path> create_folder_inside(files::FileOps& fs, const fs::path& root, const fs::path& relative,
                                      std::string_view refusal);

// Copies the content of `from` to `to`, opened for writing with `create_flags` (O_CREAT
// with O_TRUNC to create or replace, with O_EXCL for a name that must be new), through
// a buffer of `block` bytes, then syncs and closes it.
Result<void> copy_file_synced(files::FileOps& fs, const fs::path& from, const fs::path& to, int create_flags,
                              std::size_t block);

// Copies what is left of the open file `in` to the open file `out` through a buffer of
// `block` bytes; the system's error of the read or the write that failed.
files::IoResult<void> copy_open_file(files::FileOps& fs, int in, int out, std::size_t block);

// Reads the rest of an open file through a buffer of `block` bytes.
files::IoResult<std::string> read_rest(files::FileOps& fs, int fd, std::size_t block);

// Nanoseconds since 1970 of a timespec (negative before 1970).
std::int64_t timespec_ns(const struct timespec& ts);

// Whether `inner` is `outer` or lies below it, compared component by component.
bool is_within(const fs::path& inner, const fs::path& outer);

// Opens `path` in one call that refuses a link anywhere on it, when `path` is absolute
// and made of plain names only (no ".", "..", empty component or trailing separator):
// what opens is then `path`'s own canonical form, with no moment between resolving and
// opening. ENOSYS for any other path and where the system cannot promise that, ELOOP
// for a link on the way: the caller then resolves the path with `canonical` instead.
files::IoResult<files::OwnedFd> open_canonical(files::FileOps& fs, const fs::path& path, int flags);

// Whether a failure of `open_canonical` leaves the path for the caller to resolve
// itself (a link on the way, no support) rather than answering for the path.
bool resolve_instead(const files::IoError& error);

}  // namespace zdz::media::mfiles
