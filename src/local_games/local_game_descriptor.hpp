#pragma once
// Descriptor files of local games: the folder game's title and pages, and the
// installed game's connection file (title, loopback port, Ed25519 public key).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/files.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace zdz::local_games {

namespace fs = std::filesystem;

inline constexpr std::size_t kDescriptorMaxBytes = 16384;

struct FolderDescriptor {
  std::string title;     // as written, white space and all
  std::string producer;  // page paths as written
  std::string viewer;
  fs::path folder;  // the folder holding the descriptor
};

struct InstalledDescriptor {
  std::string kind;
  std::uint8_t version = 0;
  std::string title;
  std::uint16_t port = 0;
  std::string public_key;  // "publicKey" as written

  static Result<InstalledDescriptor> read_json(const json::Source& source);
};

using LocalGameDescriptor = std::variant<FolderDescriptor, InstalledDescriptor>;

// True for "corva-game.json" and for names longer than 15 bytes ending in
// ".corva-game.json"; case-sensitive, and never for a name that is not UTF-8.
bool is_descriptor_file_name(std::string_view name);

// Reads and checks the descriptor at `path`, which must be its canonical path.
// Blocking.
Result<LocalGameDescriptor> read_game_descriptor(const fs::path& path,
                                                 files::FileOps& ops = files::real_file_ops());

// The 32 key bytes of a valid installed descriptor, or the sentence refusing it. The
// key must be the one encoding of a point of the curve that is not of small order.
Result<std::array<std::uint8_t, 32>> validate_installed_descriptor(const InstalledDescriptor& descriptor);

// Component by component, case-sensitively: "a/b/" equals "a/b".
bool same_path(const fs::path& a, const fs::path& b);

// At most `limit` bytes from the start of an open file.
files::IoResult<std::string> read_at_most(files::FileOps& ops, int fd, std::size_t limit);

}  // namespace zdz::local_games
