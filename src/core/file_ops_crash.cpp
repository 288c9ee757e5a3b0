// The durable image behind CrashFileOps. Files and folders are known by their inode
// (device and number), as the file system itself knows them: names are only entries of
// folders. Lock order: one mutex, `mutex_`, taken by every entry point.

#include "core/file_ops_crash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/sync.hpp"

namespace zdz::files {

namespace {

// Reads errno at once, so call it before any cleanup such as close, which may overwrite the value.
tl::unexpected<IoError> last_error() { return tl::unexpected(io_error_from_errno(errno)); }

struct NodeKey {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator<(const NodeKey& a, const NodeKey& b) {
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
  }
};

NodeKey key_of(const struct stat& st) { return NodeKey{st.st_dev, st.st_ino}; }

enum class Kind { kFile, kFolder, kSymlink };

struct Node {
  Kind kind = Kind::kFile;
  mode_t mode = 0;
  int pin = -1;                            // O_PATH descriptor keeping the inode alive
  std::string bytes;                       // file: durable content; link: its target
  std::map<std::string, NodeKey> entries;  // folder: durable entries
};

// Opening this path reopens whatever the descriptor refers to, even after a rename, with its own
// offset and access mode.
std::string proc_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

IoResult<std::string> read_all_fd(int fd) {
  std::string content;
  char buffer[64 * 1024];
  std::uint64_t offset = 0;
  for (;;) {
    // pread takes an explicit offset, so the descriptor's own position stays where it was.
    ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

IoResult<void> write_file_at(const fs::path& path, const std::string& bytes, mode_t mode) {
  // O_EXCL makes a name that is already there an error instead of overwriting it; crash() empties
  // the root before restoring.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto error = last_error();
      ::close(fd);
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);  // the umask must not change what was there
  ::close(fd);
  return {};
}

class CrashFileOpsImpl final : public CrashFileOps {
 public:
  explicit CrashFileOpsImpl(fs::path root) : root_path_(std::move(root)) {}
  ~CrashFileOpsImpl() override { drop_nodes(); }

  IoResult<void> snapshot() {
    MutexLock lock(mutex_);
    return snapshot_locked();
  }

  IoResult<void> fsync(int fd) override {
    // The real sync goes first: if it fails, the durable image must stay as it was.
    if (auto synced = inner().fsync(fd); !synced) return synced;
    MutexLock lock(mutex_);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (S_ISREG(st.st_mode)) return record_file(fd, st);
    if (S_ISDIR(st.st_mode)) return record_folder(fd, st);
    // Other kinds have no place in the image, so a successful sync of one changes nothing here.
    return {};
  }

  IoResult<void> crash() override {
    MutexLock lock(mutex_);
    // The tree is emptied while nodes_ still holds the image that restore reads, so nodes_ must
    // not be dropped before this.
    if (auto cleared = clear_root(); !cleared) return cleared;
    std::set<NodeKey> placed_folders;
    std::map<NodeKey, fs::path> placed_files;
    auto root = nodes_.find(root_);
    if (root == nodes_.end()) return tl::unexpected(io_error_from_errno(ENOENT));
    placed_folders.insert(root_);
    if (auto restored = restore(root_path_, root->second, placed_folders, placed_files); !restored) {
      return restored;
    }
    // The restored files are new inodes that the old keys don't describe, so the image is taken
    // afresh, which also closes the old pins.
    return snapshot_locked();
  }

 private:
  // Once the pins are closed the system may reuse these inode numbers, so the keys go together
  // with the descriptors.
  void drop_nodes() ZDZ_REQUIRES(mutex_) {
    for (auto& [key, node] : nodes_) {
      if (node.pin >= 0) ::close(node.pin);
    }
    nodes_.clear();
  }

  // Learns a file or folder first seen now, as an entry `name` of folder `dirfd`
  // (`name` "." for `dirfd` itself), or through a /proc descriptor link when `follow`.
  // What it holds is not yet durable.
  IoResult<Node*> learn(int dirfd, const char* name, const struct stat& st, bool follow = false)
      ZDZ_REQUIRES(mutex_) {
    NodeKey key = key_of(st);
    if (auto it = nodes_.find(key); it != nodes_.end()) return &it->second;
    Kind kind;
    if (S_ISREG(st.st_mode)) {
      kind = Kind::kFile;
    } else if (S_ISDIR(st.st_mode)) {
      kind = Kind::kFolder;
    } else if (S_ISLNK(st.st_mode)) {
      kind = Kind::kSymlink;
    } else {
      return nullptr;
    }
    Node node;
    node.kind = kind;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
    // becomes 0644.
    node.mode = st.st_mode & 07777;
    // O_NOFOLLOW pins a symbolic link itself and not its target. The /proc path is a link too, so
    // there it must be followed to reach the real inode.
    node.pin = ::openat(dirfd, name, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (node.pin < 0) return last_error();
    if (kind == Kind::kSymlink) {
      char target[4096];
      ssize_t n = ::readlinkat(dirfd, name, target, sizeof target);
      if (n < 0) {
        auto error = last_error();
        ::close(node.pin);
        return error;
      }
      // readlinkat adds no terminating zero, so the length has to come from its result.
      node.bytes.assign(target, static_cast<std::size_t>(n));
    }
    return &nodes_.emplace(key, std::move(node)).first->second;
  }

  IoResult<void> record_file(int fd, const struct stat& st) ZDZ_REQUIRES(mutex_) {
    // The caller's descriptor may be write-only, so the content is read through a fresh one. It is
    // read completely before the node changes, so a failed read keeps the earlier durable bytes.
    int reader = ::open(proc_fd_path(fd).c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return last_error();
    auto content = read_all_fd(reader);
    ::close(reader);
    if (!content) return tl::unexpected(content.error());
    auto node = learn(AT_FDCWD, proc_fd_path(fd).c_str(), st, true);
    if (!node) return tl::unexpected(node.error());
    (*node)->bytes = std::move(*content);
    return {};
  }

  // The folder's current entries become its durable ones; with `deep`, every file's
  // current content and every subfolder's entries too (the starting image).
  IoResult<void> record_folder_entries(int dirfd, Node& folder, bool deep) ZDZ_REQUIRES(mutex_) {
    // A separate descriptor starts at the first entry and is closed by closedir, while `dirfd`
    // remains the caller's to close.
    int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return last_error();
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      auto error = last_error();
      ::close(listing);
      return error;
    }
    std::map<std::string, NodeKey> entries;
    IoResult<void> outcome;
    for (;;) {
      // readdir returns null both at the end and on failure; clearing errno first is what tells
      // them apart.
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) outcome = last_error();
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(listing, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The name was removed after it was listed, so it counts as absent.
        if (errno == ENOENT) continue;
        outcome = last_error();
        break;
      }
      // Must be asked before learn, which adds the node. In a deep pass, a known node, such as a
      // second hard link, has already been read.
      bool known = nodes_.count(key_of(st)) != 0;
      auto child = learn(listing, entry->d_name, st);
      if (!child) {
        outcome = tl::unexpected(child.error());
        break;
      }
      if (*child == nullptr) continue;  // not a kind the image keeps
      // The name becomes durable here, not the content. If a new file gets "hi" and just its
      // folder is synced, the crash brings the name back with an empty file.
      entries[name] = key_of(st);
      if (!deep || known) continue;
      if ((*child)->kind == Kind::kFile) {
        int reader = ::openat(listing, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (reader < 0) {
          outcome = last_error();
          break;
        }
        auto content = read_all_fd(reader);
        ::close(reader);
        if (!content) {
          outcome = tl::unexpected(content.error());
          break;
        }
        (*child)->bytes = std::move(*content);
      } else if ((*child)->kind == Kind::kFolder) {
        int sub = ::openat(listing, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          outcome = last_error();
          break;
        }
        outcome = record_folder_entries(sub, **child, true);
        ::close(sub);
        if (!outcome) break;
      }
    }
    ::closedir(dir);
    if (outcome) folder.entries = std::move(entries);
    return outcome;
  }

  IoResult<void> record_folder(int fd, const struct stat& st) ZDZ_REQUIRES(mutex_) {
    int dirfd = ::open(proc_fd_path(fd).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return last_error();
    auto folder = learn(AT_FDCWD, proc_fd_path(fd).c_str(), st, true);
    IoResult<void> outcome;
    if (!folder) {
      outcome = tl::unexpected(folder.error());
    } else {
      // Not deep: a subfolder keeps whatever entries its own last sync recorded.
      outcome = record_folder_entries(dirfd, **folder, false);
    }
    ::close(dirfd);
    return outcome;
  }

  IoResult<void> snapshot_locked() ZDZ_REQUIRES(mutex_) {
    // Starts from nothing, so each node counts as new and the deep pass reads it.
    drop_nodes();
    int dirfd = ::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return last_error();
    struct stat st {};
    IoResult<void> outcome;
    if (::fstat(dirfd, &st) != 0) {
      outcome = last_error();
    } else {
      root_ = key_of(st);
      auto root = learn(dirfd, ".", st);
      outcome = root ? record_folder_entries(dirfd, **root, true) : tl::unexpected(root.error());
    }
    ::close(dirfd);
    return outcome;
  }

  IoResult<void> clear_root() ZDZ_REQUIRES(mutex_) {
    std::error_code error;
    // Removes the children but not the root itself, which keeps its inode.
    for (const auto& entry : fs::directory_iterator(root_path_, error)) {
      fs::remove_all(entry.path(), error);
      if (error) break;
    }
    if (error) return tl::unexpected(io_error_from_errno(error.value()));
    return {};
  }

  IoResult<void> restore(const fs::path& path, const Node& folder, std::set<NodeKey>& placed_folders,
                         std::map<NodeKey, fs::path>& placed_files) ZDZ_REQUIRES(mutex_) {
    for (const auto& [name, key] : folder.entries) {
      // The lookup can't miss: an entry is stored after its node is learned, and nodes are dropped
      // all together.
      const Node& node = nodes_.at(key);
      fs::path at = path / name;
      switch (node.kind) {
        case Kind::kFile:
          // With names a and b on one inode, a is written first and b becomes a hard link to it,
          // so they stay one file.
          if (auto first = placed_files.find(key); first != placed_files.end()) {
            if (::link(first->second.c_str(), at.c_str()) != 0) return last_error();
          } else {
            if (auto written = write_file_at(at, node.bytes, node.mode); !written) return written;
            placed_files.emplace(key, at);
          }
          break;
        case Kind::kSymlink:
          if (::symlink(node.bytes.c_str(), at.c_str()) != 0) return last_error();
          break;
        case Kind::kFolder:
          // Placing each folder once also ends the recursion if moves between syncs left folders
          // that contain each other in the image.
          if (!placed_folders.insert(key).second) break;
          // Made writable for its owner first and given its real mode after it is filled; a folder
          // of mode 0555 would otherwise refuse its own children.
          if (::mkdir(at.c_str(), 0700) != 0) return last_error();
          if (auto inner = restore(at, node, placed_folders, placed_files); !inner) return inner;
          if (::chmod(at.c_str(), node.mode) != 0) return last_error();
          break;
      }
    }
    return {};
  }

  const fs::path root_path_;
  Mutex mutex_;
  NodeKey root_ ZDZ_GUARDED_BY(mutex_);
  std::map<NodeKey, Node> nodes_ ZDZ_GUARDED_BY(mutex_);
};

}  // namespace

IoResult<std::unique_ptr<CrashFileOps>> CrashFileOps::over(const fs::path& root) {
  // Kept as the concrete type until the first image is taken, because snapshot isn't part of
  // CrashFileOps. If that fails, the caller gets the error and no seam.
  auto ops = std::make_unique<CrashFileOpsImpl>(root);
  if (auto taken = ops->snapshot(); !taken) return tl::unexpected(taken.error());
  return std::unique_ptr<CrashFileOps>(std::move(ops));
}

}  // namespace zdz::files
