// The program the restart test runs: it takes a lock on a descriptor that is not
// marked close-on-exec, as a single-instance lock might be, and starts itself again
// once. The second run must get the lock, the same arguments and the same process.
//
// Usage: desktop_gtk_restart_probe LOG LOCK [more arguments]

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop/gtk/restart.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::ofstream log(argv[1], std::ios::app);
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(" [") + argv[i] + "]";
  int fd = open(argv[2], O_RDWR | O_CREAT, 0600);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    log << "locked out" << std::endl;
    return 3;
  }
  const char* second = std::getenv("ZDZ_PROBE_SECOND");
  log << (second ? "second " : "first ") << getpid() << args << std::endl;
  if (second) return 0;
  setenv("ZDZ_PROBE_SECOND", "1", 1);
  log.close();
  auto restarted = zdz::desktop::gtk::restart_process();
  std::ofstream(argv[1], std::ios::app) << "failed: " << restarted.error() << std::endl;
  return 4;
}
