/*
 * Builds the fixed configuration and turns its version text into a structured version for the
 * package information. The version parser cuts the text at its separators first and checks the
 * pieces afterwards, so the splitter may return empty pieces and leave their refusal to the
 * checks. The first problem found ends the parsing, and its message passes unchanged through
 * `package_info` to the caller.
 */
#include "context/config.hpp"

#include <charconv>

namespace zdz::context {

namespace {

// Returns at least one piece and keeps empty ones: "1..2" gives "1", "" and "2", and an empty text
// gives one empty piece.
std::vector<std::string> split_identifiers(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.emplace_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool valid_identifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// `part` is the number to read; `text` is the whole version, used only in messages.
Result<std::uint64_t> parse_number(std::string_view part, std::string_view text) {
  if (part.empty()) return fail("Version {} has an empty number.", text);
  if (part.size() > 1 && part[0] == '0') return fail("Version {} has a number with a leading zero.", text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops at the first character that is not a digit, so "1a" reads as 1 with `end`
  // short of the end. A number too large for 64 bits sets `ec`.
  if (ec != std::errc() || end != part.data() + part.size()) {
    return fail("Version {} has a part that is not a number: {}.", text, part);
  }
  return value;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::string_view rest = text;
  std::string_view build;
  std::string_view pre;
  // The "+" is cut off first because build metadata may contain "-": "1.2.3+a-b" has no
  // pre-release part.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (build.empty()) return fail("Version {} has an empty build-metadata part.", text);
  }
  // Only the first "-" separates, so "1.0.0-a-b" has the single pre-release identifier "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (pre.empty()) return fail("Version {} has an empty pre-release part.", text);
  }
  auto numbers = split_identifiers(rest);
  if (numbers.size() != 3) return fail("Version {} does not have three numbers.", text);
  SemanticVersion version;
  auto major = parse_number(numbers[0], text);
  if (!major) return Failure(major.error());
  auto minor = parse_number(numbers[1], text);
  if (!minor) return Failure(minor.error());
  auto patch = parse_number(numbers[2], text);
  if (!patch) return Failure(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (!pre.empty()) {
    version.pre_release = split_identifiers(pre);
    for (const auto& id : version.pre_release) {
      if (!valid_identifier(id)) return fail("Version {} has an invalid pre-release identifier.", text);
      // The leading-zero rule holds for all-digit identifiers only: "0" and "0a" pass, "01" fails.
      // Build metadata below has no such rule, so "+001" is accepted.
      bool numeric = id.find_first_not_of("0123456789") == std::string::npos;
      if (numeric && id.size() > 1 && id[0] == '0') {
        return fail("Version {} has a pre-release number with a leading zero.", text);
      }
    }
  }
  if (!build.empty()) {
    version.build_metadata = split_identifiers(build);
    for (const auto& id : version.build_metadata) {
      if (!valid_identifier(id)) return fail("Version {} has an invalid build-metadata identifier.", text);
    }
  }
  return version;
}

desktop::WindowConfig main_window_entry() {
  desktop::WindowConfig w;  // the defaults of WindowConfig are the entry's values
  w.label = std::string(kMainWindowLabel);
  w.create = true;
  w.url = desktop::WebviewUrl::app("index.html");
  w.title = std::string(kProductName);
  w.width = 800.0;
  w.height = 600.0;
  return w;
}

Config built_in_config() {
  Config config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.app.windows.push_back(main_window_entry());
  config.bundle.icons = {"icons/icon.png", "icons/icon.ico", "icons/icon.icns"};
  return config;
}

// A missing product name becomes an empty string; only the version can make this fail.
Result<PackageInfo> package_info(const Config& config) {
  auto version = parse_semantic_version(config.version);
  if (!version) return Failure(version.error());
  PackageInfo info;
  info.name = config.product_name.value_or("");
  info.version = *std::move(version);
  info.authors = "Zideruduzu";
  info.description = "Zideruduzu desktop production application";
  info.package_name = "zideruduzu";
  return info;
}

}  // namespace zdz::context
