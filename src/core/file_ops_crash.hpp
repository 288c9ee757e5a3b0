#pragma once
// A seam for "pull the plug, reopen, verify" tests, without fork: real files under one
// folder, plus a memory of what would survive a power cut, and `crash()` to cut it.
//
// What it models (the strict reading of POSIX durability, the outcome that loses most):
//  - a file's content survives as it was at its last successful `fsync` through this
//    seam; a file never fsynced survives empty;
//  - a folder's entries (which names exist and which file or folder each names) survive
//    as they were at the last successful `fsync` of a descriptor of that folder through
//    this seam; a folder created since and never fsynced survives empty. So a new or
//    renamed name lasts only once its folder is synced, a removal likewise, and fsyncing
//    a file does not make its name last;
//  - everything under the root when the seam is made, and again right after `crash()`,
//    counts as durable.
// Identity follows the file, not the name (a rename carries the durable bytes with it;
// hard links stay one file). It does not model torn or reordered writes inside a file,
// metadata such as times, or files other than regular files, folders and symbolic links
// (others are left out of the durable image). A folder reachable twice in the durable
// image (a folder moved between two synced parents) is restored at its first place only.
//
// Every call except `fsync` passes straight to the real seam. The seam keeps a path-only
// (O_PATH) descriptor on each file and folder it has seen, so the system cannot hand a
// seen inode number to a new file while the seam lives. Thread-safe.

#include <memory>

#include "core/file_ops_forwarding.hpp"

namespace zdz::files {

class CrashFileOps : public ForwardingFileOps {
 public:
  // Takes the current content of `root` (an existing folder) as durable.
  static IoResult<std::unique_ptr<CrashFileOps>> over(const fs::path& root);
  ~CrashFileOps() override = default;

  // Cuts the power: rewrites everything under the root to its durable state, which
  // then counts as durable again. Descriptors and locks taken before the crash must be
  // dropped first; they refer to files that are no longer in the tree.
  virtual IoResult<void> crash() = 0;

 protected:
  CrashFileOps() : ForwardingFileOps(real_file_ops()) {}
};

}  // namespace zdz::files
