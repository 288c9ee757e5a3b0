#pragma once
// Starting the program again: the running process image is replaced by a fresh start
// of the same executable, with the same arguments and environment and the same
// process id. Every descriptor above standard error is closed by the start, so the
// locks and sockets of the ending run (the single-instance lock among them) are free
// for the new one.

#include <string>
#include <vector>

#include "core/result.hpp"

namespace zdz::desktop::gtk {

// This process's arguments, the program path first, as the system recorded them.
Result<std::vector<std::string>> own_arguments();

// Replaces the process; returns only when that fails. Call it when everything the
// ending run must finish is done: other threads vanish with the old image.
Result<void> restart_process();

}  // namespace zdz::desktop::gtk
