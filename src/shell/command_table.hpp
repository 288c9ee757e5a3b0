#pragma once
// The fixed table of the program's own commands: 148 names, each with its mode and
// its owning subsystem, bound to its function when the program is built. Nothing
// registers or removes a command at run time.
//
// A command whose subsystem is not built yet has no function: its entry lists the
// arguments it takes, and one stand-in reads them in that order (so a call with a
// missing key fails the way the real command will) and answers "<name> is not
// available in this build yet." Building a command is one edit of its line: the
// function in place of the argument list.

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
  CommandFn fn;  // null while the command is not built
  // What the stand-in of a command not built yet reads, space-separated and in order:
  // `W` the calling window, `key` a required argument, `key?` an optional one.
  std::string_view stand_in = {};
  AdmitFn admit = nullptr;

  bool built() const noexcept { return fn != nullptr; }
};

std::span<const CommandEntry> command_table() noexcept;

// Runs the command of `entry` on `call`: its function, or the stand-in over its
// argument list while it is not built.
desktop::Reply run_command(const CommandEntry& entry, desktop::CommandCall& call);

// The stand-in itself, over any argument list of the `stand_in` form.
desktop::Reply run_stand_in(desktop::CommandCall& call, std::string_view arguments);

// The entry of `name`, or null. Exact byte comparison over the whole name; reads only
// the name and allocates nothing. Any thread.
const CommandEntry* find_command(std::string_view name) noexcept;

}  // namespace zdz::shell
