#pragma once
// Placing package files without ever overwriting anything, and the three file
// operations that package reading and writing share: hashing a file that must not
// change while it is read, making a file by hard link or checked copy, and checking
// the free space before a large write.
//
// No lock is taken here; every call may come from any thread. Errors are whole
// sentences or the system's own text ("No such file or directory (os error 2)").

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/result.hpp"

namespace zdz::media {

namespace fs = std::filesystem;

struct Entry;  // package_format.hpp

inline constexpr std::string_view kFileChangedDuringTransfer = "File is empty or changed during transfer";
inline constexpr std::string_view kMissingDestinationDirectory = "Missing destination directory";
// "Portable show needs {needed} free bytes on {folder}. Only {available} are available."
inline constexpr std::string_view kNotEnoughFreeSpace =
    "Portable show needs {} free bytes on {}. Only {} are available.";
inline constexpr std::string_view kLinkedPackageDestination = "Linked package destination refused";
inline constexpr std::string_view kMissingDestinationParent = "Missing destination parent";
inline constexpr std::string_view kMissingFilename = "Missing filename";
inline constexpr std::string_view kDestinationOutsideMedia = "Package destination is outside media folder";

struct CheckedFileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;       // 64 lower-case hexadecimal digits
  std::uint32_t crc32 = 0;  // of the same bytes, for the ZIP writer
};

// Size and SHA-256 of a file read in 64 KiB blocks, checked against a change during
// the read: when nothing was read, or the count differs from the size at opening, or
// the size or the last-write time differs between opening and the end, it fails with
// kFileChangedDuringTransfer. Open and read failures give the system's text.
Result<CheckedFileDigest> hash_file_checked(files::FileOps& fs, const fs::path& path);
// The package writer's name for the same function.
inline Result<CheckedFileDigest> hash_stable_file(files::FileOps& fs, const fs::path& path) {
  return hash_file_checked(fs, path);
}

// Succeeds when the volume of the nearest existing folder on `path` (the path itself
// or an ancestor) has at least `bytes` free for this user; else
// kMissingDestinationDirectory (no folder exists on the way) or kNotEnoughFreeSpace.
Result<void> ensure_free_space(files::FileOps& fs, const fs::path& path, std::uint64_t bytes);

// Makes `destination`, which must not exist, hold the content of `source`: a hard
// link when the file system makes one, else (after `ensure_free_space`) an exclusive
// new file filled through an 8 KiB buffer and fsynced; a copy that fails half-way is
// deleted again. The folder of the new name is synced. The source stays in place.
Result<void> link_or_copy_file(files::FileOps& fs, const fs::path& source, const fs::path& destination);
// Copies `source` into `destination`, which must not exist (created exclusively),
// and fsyncs the copy; a copy that fails half-way is deleted again. The folder is not
// synced: the caller renames the copy into place.
Result<void> copy_to_new_file(files::FileOps& fs, const fs::path& source, const fs::path& destination);

// The package writer's name for the same function: a finished temporary file put at
// its destination without ever replacing what is there.
inline Result<void> publish_without_overwrite(files::FileOps& fs, const fs::path& temporary,
                                              const fs::path& destination) {
  return link_or_copy_file(fs, temporary, destination);
}

struct InstalledPackageFile {
  fs::path path;        // the file that now serves the entry
  bool reused = false;  // an identical file was already there; nothing was written
};

// Installs the staged file of `entry` (the staging folder joined with its
// relativePath) at `destination` below the media root, or at its first free or
// identical alternate "<parent>/Alternate Copies/<n>/<name>" (n from 2): an identical
// file (same size, same lower-case digest) is reused, anything else moves on to the
// next alternate. A link on the way below the media root, or at the candidate itself,
// is refused; a parent that resolves outside the media root is refused.
Result<InstalledPackageFile> copy_package_files(files::FileOps& fs, const fs::path& staging,
                                                const fs::path& media_root, const Entry& entry,
                                                std::string_view destination);

}  // namespace zdz::media
