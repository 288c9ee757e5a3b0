#pragma once
// The fixed table of the program's own commands: 148 names, each with its mode, its
// owning subsystem and its function, bound when the program is built. Nothing
// registers or removes a command at run time.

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
  AdmitFn admit = nullptr;
};

std::span<const CommandEntry> command_table() noexcept;

// Runs the command of `entry` on `call`.
desktop::Reply run_command(const CommandEntry& entry, desktop::CommandCall& call);

// The entry of `name`, or null. Exact byte comparison over the whole name; reads only
// the name and allocates nothing. Any thread.
const CommandEntry* find_command(std::string_view name) noexcept;

}  // namespace zdz::shell
