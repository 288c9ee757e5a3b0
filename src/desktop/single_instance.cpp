/*
 * Settles which process is the running one by a lock on a file, and carries a later launch's
 * arguments to it over a Unix socket. The process that gets the lock binds the socket and starts
 * the server thread; one that does not connects, sends a single frame and waits for one confirming
 * byte. On the server side, clients are taken one at a time, bytes are gathered until they decode
 * as a whole frame, the callback runs, and the byte goes back. The lock decides ownership, not the
 * socket file, so it is taken first and released last.
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/panic.hpp"
#include "desktop/messages.hpp"

// Threads: the server thread accepts and reads hand-overs and calls the callback; the
// destructor wakes it through a pipe and joins it. Nothing is shared besides the
// descriptors, which only the destructor closes, after the join.

namespace zdz::desktop {

namespace fs = std::filesystem;

namespace {

// Four characters without a terminating zero, so each use has to give the length 4.
constexpr char kMagic[4] = {'Z', 'D', 'Z', '1'};
// 1,048,576 bytes. It bounds both a single text inside a frame and, in serve_one(), the bytes
// gathered before giving up.
constexpr std::size_t kMaxFrame = 1 << 20;
constexpr std::uint32_t kMaxArgs = 4096;
// Shorter than the launcher's 5 seconds, so a launch queued behind one stalled client can still be
// served in time.
constexpr auto kReadDeadline = std::chrono::seconds(2);
constexpr auto kHandOverDeadline = std::chrono::seconds(5);
constexpr char kAck = 'k';

std::string os_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Lowest byte first, whatever the machine's own order: 258 (0x102) becomes 02 01 00 00. decode()
// reads it back the same way.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The frame is the magic, the argument count, each argument with its length before it, then the
// folder in the same form. One argument "a" and the folder "/" give 4 + 4 + (4 + 1) + (4 + 1) = 18
// bytes. The lengths let the reader find the end without the sender closing its side.
std::string encode(const HandOver& h) {
  std::string out(kMagic, 4);
  put_u32(out, static_cast<std::uint32_t>(h.args.size()));
  for (const auto& a : h.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(h.working_folder.size()));
  out += h.working_folder;
  return out;
}

// Decodes a whole frame. Answers none while more bytes are needed; `bad` is set for a
// frame that can never be valid.
std::optional<HandOver> decode(std::string_view data, bool& bad) {
  // Each call parses from the start, so the caller can simply append bytes and try again; no state
  // is kept between calls.
  bad = false;
  std::size_t pos = 0;
  auto take_u32 = [&](std::uint32_t& v) {
    // `pos` never passes data.size(), so the unsigned subtraction cannot wrap around. take_text()
    // relies on the same rule.
    if (data.size() - pos < 4) return false;
    v = 0;
    // The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended over
    // the higher bytes.
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + i])) << (8 * i);
    pos += 4;
    return true;
  };
  auto take_text = [&](std::string& out) {
    std::uint32_t len = 0;
    if (!take_u32(len)) return false;
    // Refused as soon as the length is read, instead of waiting for bytes that would exceed the
    // limit anyway.
    if (len > kMaxFrame) {
      bad = true;
      return false;
    }
    if (data.size() - pos < len) return false;
    out.assign(data.substr(pos, len));
    pos += len;
    return true;
  };
  if (data.size() < 4) return std::nullopt;
  if (std::memcmp(data.data(), kMagic, 4) != 0) {
    bad = true;
    return std::nullopt;
  }
  pos = 4;
  std::uint32_t count = 0;
  if (!take_u32(count)) return std::nullopt;
  // Checked before the loop, so a huge count cannot make it gather arguments without end.
  if (count > kMaxArgs) {
    bad = true;
    return std::nullopt;
  }
  HandOver h;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string arg;
    if (!take_text(arg)) return std::nullopt;
    h.args.push_back(std::move(arg));
  }
  if (!take_text(h.working_folder)) return std::nullopt;
  // A connection carries exactly one frame, so bytes after the folder make it invalid.
  if (pos != data.size()) {
    bad = true;
    return std::nullopt;
  }
  return h;
}

bool fill_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Equality is refused too, because the terminating zero needs a place: with Linux's 108-byte
  // sun_path, 107 characters fit and 108 do not.
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Never negative, since poll() takes a negative timeout as "wait for ever". Once the deadline has
// passed the answer is 0, and poll() only looks without waiting.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// send() may take only part of the data, so the rest is offered again until none is left. On
// false, errno still holds the reason, which claim_single_instance() puts in its sentence.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a peer that has already closed would raise SIGPIPE, which ends the
    // process by default; this way it is an ordinary EPIPE failure.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void> make_folder(files::FileOps& ops, const fs::path& folder) {
  // A name that is there as something else is told apart below, in a sentence of its own.
  auto made = files::create_folders(ops, folder, files::FolderSync::kSkip, 0700);
  // EEXIST is let through here so that stat() can decide whether the existing name is a folder.
  if (!made && made.error().code != EEXIST) return fail(made.error());
  auto st = ops.stat(folder);
  if (!st) return fail(st.error());
  if (!S_ISDIR(st->st_mode)) return fail(fmt::format("{} is not a folder", folder.string()));
  return {};
}

}  // namespace

// A descriptor of -1 is one not set up yet. The destructor goes by that, so an Impl can be dropped
// at any step of the claim.
struct SingleInstanceServer::Impl {
  // Borrowed, and used again in the destructor, so the FileOps must outlive the server.
  files::FileOps* ops = nullptr;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  fs::path socket_path;
  std::function<void(HandOver)> on_handover;
  std::thread thread;

  // Stops the thread, closes every descriptor, removes the socket and releases the
  // lock: whatever of it was set up.
  ~Impl() {
    if (wake_write >= 0) {
      char one = 1;
      // Retried when a signal interrupts it: if the byte were lost, the join below would wait for
      // a thread that is still asleep in poll().
      while (::write(wake_write, &one, 1) < 0 && errno == EINTR) {
      }
    }
    // Joined before the descriptors close, because a closed number can be reused while the thread
    // still polls it.
    if (thread.joinable()) thread.join();
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
    // Removed while the lock is still held, so it is never a successor's socket.
    if (lock_fd >= 0) {
      (void)ops->unlink(socket_path);
      (void)ops->close(lock_fd);
    }
  }

  // Reads one frame, calls the callback and confirms. It runs on the server thread, so other
  // launches wait in the listen queue meanwhile. A client that is refused, malformed or too slow
  // gets no byte, and loop() closes its connection.
  void serve_one(int client) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel supplies these credentials, so the user id does not depend on anything the client
    // sends.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
    std::string data;
    // One deadline for the whole frame, not for each read; a client sending a byte at a time
    // cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + kReadDeadline;
    while (data.size() <= kMaxFrame) {
      bool bad = false;
      if (auto h = decode(data, bad)) {
        // An exception leaving the thread's function would call std::terminate, so it is reported
        // here and the server goes on.
        try {
          on_handover(*std::move(h));
        } catch (...) {
          report_panic(panic_info_from_current_exception());
        }
        // Sent after the callback has returned or thrown, so a slow callback delays the launcher's
        // confirmation. The result is ignored because the launcher may have stopped waiting.
        write_all(client, std::string_view(&kAck, 1));
        return;
      }
      if (bad) return;
      pollfd p{client, POLLIN, 0};
      int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready <= 0) return;
      char buffer[4096];
      ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the client closed before its frame was complete; there is nothing to deliver.
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void loop() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is looked at before the listener, so shutting down wins over a launch that
      // arrives at the same moment.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve_one(client);
      ::close(client);
    }
  }
};

SingleInstanceServer::SingleInstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is complete, as unique_ptr needs for its deletion. The shutdown
// itself is in ~Impl.
SingleInstanceServer::~SingleInstanceServer() = default;

const fs::path& SingleInstanceServer::socket_path() const { return impl_->socket_path; }

namespace {

// Takes the lock without waiting: the descriptor when this process now holds it, -1
// when another process does.
Result<int> try_lock(files::FileOps& ops, const fs::path& lock_path) {
  // O_CLOEXEC matters for the lock: an flock belongs to the open file, so a program started from
  // here that inherited the descriptor would keep it held after this process ended.
  auto fd = ops.open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return fail(fmt::format(messages::kSingleInstanceFailed, fd.error().message));
  auto locked = ops.flock(*fd, LOCK_EX | LOCK_NB);
  if (locked) return *fd;
  (void)ops.close(*fd);
  // The one failure that means "someone else holds it"; others, such as a file system without
  // locks, are real errors.
  if (locked.error().code == EWOULDBLOCK) return -1;
  return fail(fmt::format(messages::kSingleInstanceFailed, locked.error().message));
}

}  // namespace

// Returns either a server, or `handed_over` with an optional problem. `on_handover` may run before
// this function has returned, since the thread starts inside it.
Result<SingleInstanceClaim> claim_single_instance(const fs::path& folder, std::string_view name,
                                                  const HandOver& mine,
                                                  std::function<void(HandOver)> on_handover,
                                                  files::FileOps& ops) {
  if (auto made = make_folder(ops, folder); !made) {
    return fail(fmt::format(messages::kSingleInstanceNoFolder, made.error()));
  }
  fs::path lock_path = folder / (std::string(name) + ".lock");
  fs::path socket_path = folder / (std::string(name) + ".sock");
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) {
    return fail(fmt::format(messages::kSingleInstancePathTooLong, socket_path.string()));
  }

  auto deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
  std::string frame = encode(mine);
  // The lock is tried afresh on each turn: if its holder ends while this process is retrying, this
  // process becomes the running one.
  while (true) {
    auto locked = try_lock(ops, lock_path);
    if (!locked) return Failure(locked.error());
    if (*locked >= 0) {
      // The running process: whatever socket is there was left by one that died.
      auto impl = std::make_unique<SingleInstanceServer::Impl>();
      impl->ops = &ops;
      impl->lock_fd = *locked;
      impl->socket_path = socket_path;
      impl->on_handover = std::move(on_handover);
      // From here `impl` owns the lock and every descriptor; dropped on a failure it
      // closes them and releases the lock.
      auto removed = ops.unlink(socket_path);
      // ENOENT is the usual case after a clean end. Any other leftover has to go, because bind()
      // fails on a name that exists.
      if (!removed && removed.error().code != ENOENT) {
        return fail(fmt::format(messages::kSingleInstanceFailed, removed.error().message));
      }
      int pipe_fds[2];
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(fmt::format(messages::kSingleInstanceFailed, os_text(errno)));
      impl->wake_read = pipe_fds[0];
      impl->wake_write = pipe_fds[1];
      impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The mode is narrowed between bind() and listen(): the file exists from bind() on, but
      // connections are refused until listen().
      if (impl->listen_fd < 0 ||
          ::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(impl->listen_fd, 16) != 0) {
        return fail(fmt::format(messages::kSingleInstanceFailed, os_text(errno)));
      }
      // The Impl stays at the same heap address when its unique_ptr moves into the server, so the
      // thread's pointer remains valid.
      SingleInstanceServer::Impl* raw = impl.get();
      // Started last, when every descriptor the thread reads is set.
      impl->thread = std::thread([raw] { raw->loop(); });
      SingleInstanceClaim claim;
      claim.server = std::make_unique<SingleInstanceServer>(std::move(impl));
      return claim;
    }

    // Another process holds the lock: hand over to it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format(messages::kSingleInstanceFailed, os_text(errno)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      // Saved first, as close() may overwrite errno.
      int code = errno;
      ::close(fd);
      // With 50 ms between attempts, the 5 seconds allow about 100 tries.
      if ((code == ECONNREFUSED || code == ENOENT || code == EAGAIN) &&
          std::chrono::steady_clock::now() < deadline) {
        // The running process has the lock but is not listening yet, or is ending.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      SingleInstanceClaim claim;
      // True even though nothing was delivered: another process holds the lock, so this one does
      // not become the running one. `problem` carries the failure.
      claim.handed_over = true;
      claim.problem = fmt::format("The running Zideruduzu did not take the hand-over: {}", os_text(code));
      return claim;
    }
    SingleInstanceClaim claim;
    claim.handed_over = true;
    if (!write_all(fd, frame)) {
      claim.problem = fmt::format("The running Zideruduzu did not take the hand-over: {}", os_text(errno));
    } else {
      pollfd p{fd, POLLIN, 0};
      char ack = 0;
      // The extra second leaves time for the answer even when connecting used up the deadline.
      // Connected after 1.2 s, it waits up to 3800 + 1000 = 4800 ms. A connection closed without
      // the byte makes recv() return 0 and counts as unconfirmed.
      if (::poll(&p, 1, remaining_ms(deadline) + 1000) <= 0 || ::recv(fd, &ack, 1, 0) != 1 || ack != kAck) {
        claim.problem = "The running Zideruduzu did not confirm the hand-over.";
      }
    }
    ::close(fd);
    return claim;
  }
}

}  // namespace zdz::desktop
