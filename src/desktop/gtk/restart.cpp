/*
 * Rebuilds the argument list from the kernel's record and runs the same executable over this
 * process. Everything that can fail comes before or in `execv`, so on an error the old run goes on
 * and gets the reason.
 */
#include "desktop/gtk/restart.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "desktop/gtk/messages.hpp"

namespace zdz::desktop::gtk {

Result<std::vector<std::string>> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return fail(fmt::format(messages::kRestartFailed, "/proc/self/cmdline cannot be read"));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // Each argument ends in a zero byte, and empty ones are kept: "app\0-x\0\0" gives "app", "-x"
    // and "". A last piece without the zero runs to the end.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return fail(fmt::format(messages::kRestartFailed, "the program's arguments are unknown"));
  return args;
}

Result<void> restart_process() {
  auto args = own_arguments();
  if (!args) return fail(args.error());
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until `execv`; the
  // null after them ends the list.
  for (std::string& arg : *args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Marked rather than closed: should the start fail, this run keeps its descriptors.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    return fail(fmt::format(messages::kRestartFailed, std::strerror(errno)));
  }
  // The link names the running executable itself, so a relative first argument or a changed
  // working directory does not matter. The next line is reached only when this fails.
  execv("/proc/self/exe", argv.data());
  return fail(fmt::format(messages::kRestartFailed, std::strerror(errno)));
}

}  // namespace zdz::desktop::gtk
