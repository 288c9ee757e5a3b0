#pragma once
// The dispatcher of the program's own commands: matches the name in the fixed table
// and hands the call to its command. It holds no state, takes no lock and checks no
// window; those rules belong to each command.

#include "desktop/command_call.hpp"

namespace zdz::shell {

// Main thread. False, with the call untouched, when the name is not a command (the
// bridge then answers "Command {} not found"). A synchronous command has replied when
// this returns; an asynchronous one now runs as a task on the async runtime, which
// owns the call, and answers the task failure text if it throws.
bool invoke_handler(desktop::CommandCall& call);

}  // namespace zdz::shell
