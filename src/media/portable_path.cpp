// The portable path rule of media packages.

#include "media/portable_path.hpp"

#include <array>

#include "core/text.hpp"

namespace zdz::media {

namespace {

// Names Windows reserves for devices in every folder. They are in upper case because
// `is_device_name` raises the name before comparing.
constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Only the part before the first dot counts, since an extension does not free a device name:
// "con.wav" gives "CON" and is refused, "console.wav" gives "CONSOLE" and passes.
bool is_device_name(std::string_view component) {
  const std::string_view stem = component.substr(0, component.find('.'));
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view device : kDeviceNames) {
    if (upper == device) return true;
  }
  return false;
}

// Control characters, including 127 to 159, and the punctuation Windows does not allow in
// filenames.
bool forbidden_code_point(char32_t c) {
  if (c < 32 || (c >= 127 && c <= 159)) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

// The code points of the text; a byte that starts no valid sequence stands for itself,
// so a lone 0x85 byte is still the control character it spells in Latin-1.
bool has_forbidden_character(std::string_view text) {
  if (auto decoded = text::decode_utf8(text)) {
    for (char32_t c : *decoded) {
      if (forbidden_code_point(c)) return true;
    }
    return false;
  }
  for (unsigned char byte : text) {
    if (forbidden_code_point(byte)) return true;
  }
  return false;
}

bool component_ok(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  const char last = component.back();
  // Windows drops a trailing space or dot, so the file would end up under another name.
  if (last == ' ' || last == '.') return false;
  return !is_device_name(component);
}

}  // namespace

// Accepts or refuses the path as it stands; nothing is normalised, and success returns an
// unchanged copy. "a/" is refused because the slash leaves an empty second component, just as
// "a//b" does.
Result<std::string> validate_portable_path(std::string_view path) {
  auto refuse = [&] { return fail(std::string(kUnsafePortablePath) + std::string(path)); };
  if (path.empty() || path.size() > kMaxPortablePathBytes) return refuse();
  // A backslash separates folders on Windows, so "a\..\b" would otherwise pass as a single
  // component.
  if (path.find('\\') != std::string_view::npos || path.front() == '/') return refuse();
  if (has_forbidden_character(path)) return refuse();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!component_ok(component)) return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

}  // namespace zdz::media
