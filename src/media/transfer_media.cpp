// The desktop transfer's classification of media paths, its item digests and its GET.

#include "media/transfer_media.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/crypto.hpp"
#include "core/http_messages.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"

namespace zdz::media {

namespace {

// Guesses a module and a folder for a media path from its text alone, and runs HTTP GETs on a
// thread of their own. The classifier uses two forms of the path: a compacted copy of the whole,
// searched for words, and the extension of the last component, looked up in fixed sets. Module and
// folder are chosen independently, each by the first match in a fixed order, with "general" and
// "videos" as fallbacks.
struct ModuleRow {
  std::string_view word;
  std::string_view module;
};

// Searched in order: the first word found wins, so "feud" beats "music".
constexpr std::array<ModuleRow, 15> kModules = {{
    {"speedstack", "speedstack"},
    {"teamsays", "the-team-says"},
    {"behindsquares", "behind-the-squares"},
    {"behindthesquares", "behind-the-squares"},
    {"cluescat", "clues-and-categories"},
    {"cluesandcategories", "clues-and-categories"},
    {"guessprice", "guess-the-price"},
    {"guesstheprice", "guess-the-price"},
    {"packpoints", "pack-the-points"},
    {"packthepoints", "pack-the-points"},
    {"crowdpulse", "crowdpulse"},
    {"spinner", "spinner"},
    {"feud", "feud"},
    {"preshow", "preshow"},
    {"music", "music"},
}};

// The sets are compared exactly, so entries must be lower case and without a dot, as
// last_extension returns them.
constexpr std::array<std::string_view, 6> kImages = {"png", "jpg", "jpeg", "webp", "gif", "svg"};
constexpr std::array<std::string_view, 10> kAudio = {"mp3", "wav",  "m4a",  "aac", "flac",
                                                     "ogg", "opus", "aiff", "aif", "wma"};
constexpr std::array<std::string_view, 4> kQuestions = {"json", "csv", "xlsx", "xls"};

template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& set, const std::optional<std::string>& extension) {
  if (!extension) return false;
  for (std::string_view item : set) {
    if (item == *extension) return true;
  }
  return false;
}

// Lower case, without blanks, underscores and hyphens, so words match however they
// were written.
std::string compact_path(std::string_view path) {
  std::string out;
  for (char c : text::to_lower(path)) {
    // Slashes and dots stay, so a word cannot match across a folder boundary: "Pack/The Points"
    // becomes "pack/thepoints", which does not contain "packthepoints".
    if (c != ' ' && c != '_' && c != '-') out.push_back(c);
  }
  return out;
}

// The lower-cased extension of the last component; none without a dot, or for a
// name whose only dot leads it.
std::optional<std::string> last_extension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  // Cutting off the folders first keeps their dots out of it: "v1.2/clip" has no extension, while
  // "a.b.MP4" gives "mp4".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return text::to_lower(name.substr(dot + 1));
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

Json TransferClassification::to_json() const {
  return json::RecordWriter().field("module", module).field("folder", folder).field("status", status).done();
}

TransferClassification classify_transfer_media(std::string_view relative_path) {
  const std::string compact = compact_path(relative_path);
  TransferClassification out;
  out.module = "general";
  for (const ModuleRow& row : kModules) {
    if (contains(compact, row.word)) {
      out.module = std::string(row.module);
      break;
    }
  }
  const auto extension = last_extension(relative_path);
  // Words anywhere in the path outrank the extension, and earlier tests outrank later ones:
  // "Feud/Intro Theme.png" gets module "feud" and folder "intros", not "themes" or "images".
  if (contains(compact, "intro")) {
    out.folder = "intros";
  } else if (contains(compact, "theme")) {
    out.folder = "themes";
  } else if (contains(compact, "sfx") || contains(compact, "soundeffect")) {
    out.folder = "sound-effects";
  } else if (contains(compact, "background")) {
    out.folder = "backgrounds";
  } else if (in_set(kImages, extension)) {
    out.folder = "images";
  } else if (in_set(kAudio, extension)) {
    out.folder = "music";
  } else if (in_set(kQuestions, extension)) {
    out.folder = "questions";
  } else {
    out.folder = "videos";
  }
  out.status = "review";
  return out;
}

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

// The future from std::async waits in its destructor until the task ends, so a caller that drops
// it blocks for the whole request. The refused branch starts no thread, and its future is ready at
// once.
PendingResponse media_get_request(const TransferHttpClient& client, const url::Url& url) {
  if (!url.host || url.host->text.empty()) {
    std::promise<Result<http::Response>> refused;
    refused.set_value(fail(fmt::format(http::kRequestFailed, "the address has no host")));
    return refused.get_future();
  }
  http::FetchRequest request = client.settings;
  request.method = "GET";
  request.url = url.href();
  // The shared settings may carry headers and a body; clearing them keeps both out of this GET.
  request.headers.clear();
  request.body.clear();
  // The task owns its request and refers to neither argument, so both may go away while it runs.
  return std::async(std::launch::async, [request = std::move(request)] { return http::fetch(request); });
}

}  // namespace zdz::media
