#pragma once
// The fixed table of the program's own commands: 148 names, each with its mode and
// its owning subsystem, bound to its function when the program is built. Nothing
// registers or removes a command at run time.
//
// A subsystem that builds its commands points their entries in command_table.cpp to
// its functions (one line each) and deletes the stubs in stubs.cpp; until then a stub
// reads the command's arguments and answers "<name> is not available in this build
// yet."

#include <cstddef>
#include <span>
#include <string_view>

#include "desktop/command_call.hpp"

namespace zdz::shell {

enum class Mode : unsigned char { Sync, Async };

// The subsystems by their numbers.
enum class Owner : unsigned char {
  Shell = 1,
  LocalStore = 4,
  Recovery = 5,
  Windows = 6,
  Media = 7,
  Lan = 8,
  LocalGames = 9,
  RunningGames = 10,
  Music = 11,
  Content = 12,
};

using CommandFn = desktop::Reply (*)(desktop::CommandCall&);
// Runs on the main thread as the call arrives, before an asynchronous command's task
// starts: where a command must keep the pages' order of calls (the entity commands take
// their place in the store's lane here).
using AdmitFn = void (*)(desktop::CommandCall&);

struct CommandEntry {
  std::string_view name;
  Mode mode;
  Owner owner;
  CommandFn fn;
  bool built;  // false while the entry points to its stub
  AdmitFn admit = nullptr;
};

std::span<const CommandEntry> command_table() noexcept;

// The entry of `name`, or null. Exact byte comparison over the whole name; reads only
// the name and allocates nothing. Any thread.
const CommandEntry* find_command(std::string_view name) noexcept;

}  // namespace zdz::shell
