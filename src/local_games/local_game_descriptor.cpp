/*
 * Turns a descriptor file into a checked folder game or installed game. The path must already be
 * canonical and the file name must fit; the bytes are then read under a size limit and parsed, and
 * "kind" chooses the reader. A folder game has both pages resolved inside its folder, while an
 * installed game has its version, title, port and key validated. Failures come back as the
 * sentence refusing the file. Nothing is cached, so each call sees the file as it is on disk.
 */
#include "local_games/local_game_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/files_result.hpp"
#include "core/files_util.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "local_games/local_game_files.hpp"
#include "local_games/messages.hpp"

namespace zdz::local_games {
namespace {

constexpr std::string_view kDescriptorName = "corva-game.json";
constexpr std::string_view kDescriptorSuffix = ".corva-game.json";
constexpr std::size_t kFolderTitleMaxBytes = 240;
constexpr std::size_t kInstalledTitleMaxBytes = 160;

// The path without separators at its end, so that the system resolves the file itself.
fs::path without_trailing_separators(const fs::path& path) {
  // "/g/corva-game.json//" loses both separators, while the size test leaves a bare "/" as it is
  // instead of emptying it.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

bool has_control_character(std::string_view title) {
  const auto decoded = text::decode_utf8(title);
  // A title that does not decode as UTF-8 counts as having control characters, so the caller
  // refuses it with the same test.
  if (!decoded) return true;
  for (const char32_t c : *decoded) {
    // The two ranges are the C0 controls, then DEL together with the C1 controls. Decoding first
    // matters, because bytes 0x80 to 0x9F also occur inside ordinary multi-byte characters.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

Result<LocalGameDescriptor> read_folder_game(const Json& value, const fs::path& path) {
  const auto needs = [] { return messages::refuse(messages::kNeedsTitleAndPages); };
  const Json* title = nullptr;
  const Json* producer = nullptr;
  const Json* viewer = nullptr;
  if (value.is_object()) {
    const auto find = [&](const char* key) -> const Json* {
      const auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    title = find("title");
    producer = find("producer");
    viewer = find("viewer");
  } else if (value.is_array() && value.size() == 3) {
    // The array form is positional: ["Chess", "play.html", "watch.html"] gives title, producer and
    // viewer in that order.
    title = &value[0];
    producer = &value[1];
    viewer = &value[2];
  }
  // A missing key, a wrong array length and any other JSON shape all leave null pointers, so this
  // one loop refuses them along with values that are not strings.
  for (const Json* field : {title, producer, viewer}) {
    if (field == nullptr || !field->is_string()) return needs();
  }
  FolderDescriptor game;
  game.title = title->get<std::string>();
  game.producer = producer->get<std::string>();
  game.viewer = viewer->get<std::string>();
  // Trimming serves the emptiness test alone. The limit counts bytes of the untrimmed title, and
  // the title is kept untrimmed.
  if (text::trim_white_space(game.title).empty() || game.title.size() > kFolderTitleMaxBytes) {
    return messages::refuse(messages::kNeedsShortTitle);
  }
  // The root directory is its own parent, which the second test catches.
  if (!path.has_parent_path() || path.parent_path() == path) return messages::refuse(messages::kNoFolder);
  game.folder = path.parent_path();
  for (const std::string* page : {&game.producer, &game.viewer}) {
    // The resolved path is used for checking only; the descriptor keeps the page as written, since
    // the page address is later built from that text.
    auto resolved = resolve_game_file(game.folder, *page);
    if (!resolved) return fail(std::move(resolved.error()));
    // The extension comes from the resolved name, so a link "play.html" that leads to "play.txt"
    // is refused. Lower-casing lets "PLAY.HTML" pass.
    const std::string name = resolved->filename().string();
    const auto dot = name.rfind('.');
    const std::string extension =
        dot == std::string::npos ? std::string() : text::ascii_lower(name.substr(dot + 1));
    if (extension != "html" && extension != "htm") return messages::refuse(messages::kPagesMustBeHtml);
  }
  return LocalGameDescriptor(std::move(game));
}

Result<LocalGameDescriptor> read_installed_game(files::FileOps& ops, const fs::path& path) {
  const auto status = ops.stat(path);
  // This size test gives an early refusal. The file can still grow before it is read, so the byte
  // count is tested again after the read.
  if (!status || S_ISDIR(status->st_mode) ||
      static_cast<std::uint64_t>(status->st_size) > kDescriptorMaxBytes) {
    return messages::refuse(messages::kChooseConnectionFile);
  }
  auto fd = files::open_owned(ops, path, O_RDONLY);
  if (!fd) return messages::refuse(messages::kCannotOpenConnectionFile);
  auto bytes = read_at_most(ops, fd->get(), kDescriptorMaxBytes + 1);
  if (!bytes) return messages::refuse(messages::kCannotReadConnection);
  if (bytes->size() > kDescriptorMaxBytes) return messages::refuse(messages::kConnectionTooLarge);
  auto descriptor = json::read_record<InstalledDescriptor>(*bytes);
  if (!descriptor) return messages::refuse(messages::kInvalidConnectionFormat);
  // Only the verdict matters here. The key bytes are dropped, and connect_installed_game derives
  // them again from the descriptor.
  if (auto key = validate_installed_descriptor(*descriptor); !key) return fail(std::move(key.error()));
  return LocalGameDescriptor(*std::move(descriptor));
}

}  // namespace

Result<InstalledDescriptor> InstalledDescriptor::read_json(const json::Source& source) {
  InstalledDescriptor d;
  json::RecordReader reader(source, "InstalledDescriptor");
  reader.field("kind", d.kind)
      .field("version", d.version)
      .field("title", d.title)
      .field("port", d.port)
      .field("publicKey", d.public_key);
  return reader.finish(d);
}

bool is_descriptor_file_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  // The suffix is 16 bytes long, so the bare name ".corva-game.json" is accepted as well as
  // "chess.corva-game.json".
  return name == kDescriptorName || (name.size() > 15 && name.ends_with(kDescriptorSuffix));
}

bool same_path(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

// A read may return fewer bytes than asked, so the loop goes on until the limit or the end of the
// file. An error discards what was read so far. Reaching the limit is not an error: callers that
// must detect a longer file ask for one byte more than they accept.
files::IoResult<std::string> read_at_most(files::FileOps& ops, int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    auto got = ops.read(fd, bytes.data() + filled, limit - filled);
    if (!got) return tl::unexpected(std::move(got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  return bytes;
}

Result<LocalGameDescriptor> read_game_descriptor(const fs::path& path, files::FileOps& ops) {
  const auto canonical = ops.canonical(without_trailing_separators(path));
  // If a link or a ".." lies on the way, the canonical path differs from the one given and the
  // file is refused as moved. A separator at the end makes no difference to this comparison.
  if (!canonical || !same_path(*canonical, path)) return messages::refuse(messages::kGameFileMoved);
  const fs::path& file = *canonical;
  if (!is_descriptor_file_name(file.filename().string())) return messages::refuse(messages::kDescriptorName);
  auto fd = files::open_owned(ops, file, O_RDONLY);
  if (!fd) return messages::refuse(messages::kLocalGameFileMissing);
  // With a limit of 16384, up to 16385 bytes are requested: a file of exactly 16384 passes, and
  // one more byte shows that it is too large.
  auto bytes = read_at_most(ops, fd->get(), kDescriptorMaxBytes + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kDescriptorMaxBytes) return messages::refuse(messages::kDescriptorTooLarge);
  auto value = json::parse(*bytes);
  if (!value) return messages::refuse(messages::kDescriptorInvalidJson);

  // An object without "kind" is read as a folder game, and so is an array. A "kind" that is not a
  // string, such as 1, equals neither name and is refused as unsupported.
  if (value->is_object()) {
    const auto kind = value->find("kind");
    if (kind != value->end()) {
      if (*kind == "installed") return read_installed_game(ops, file);
      if (*kind != "folder") return messages::refuse(messages::kFormatNotSupported);
    }
  }
  return read_folder_game(*value, file);
}

// Runs when the descriptor is read and again just before a connection, so connect_installed_game
// does not depend on its caller having validated.
Result<std::array<std::uint8_t, 32>> validate_installed_descriptor(const InstalledDescriptor& descriptor) {
  if (descriptor.kind != "installed" || descriptor.version != 1)
    return messages::refuse(messages::kChooseVersion1);
  // The limit is in bytes, not characters: 80 two-byte letters fill the 160. Ports below 1024 are
  // refused, which also covers the default port 0.
  if (text::trim_white_space(descriptor.title).empty() || descriptor.title.size() > kInstalledTitleMaxBytes ||
      has_control_character(descriptor.title) || descriptor.port < 1024) {
    return messages::refuse(messages::kInstalledTitleOrPort);
  }
  const auto key = base64_decode(descriptor.public_key);
  // A key of small order, or a second encoding of a point, would take a signature
  // forged without any private key; it is refused here, before anything is kept.
  if (!key || key->size() != 32 || base64_encode(*key) != descriptor.public_key ||
      !crypto::ed25519_public_key_is_valid(*key)) {
    return messages::refuse(messages::kInvalidIdentity);
  }
  std::array<std::uint8_t, 32> bytes{};
  std::copy(key->begin(), key->end(), bytes.begin());
  return bytes;
}

}  // namespace zdz::local_games
