/*
 * Picks a content type from a file's leading bytes or, failing that, from its name. The signature
 * tests run in a fixed order and the first match wins; an empty result means that nothing was
 * recognised and sends the caller on to the extension table. Neither way can fail: a name without
 * an extension ends at the octet-stream type.
 */
#include "context/content_type.hpp"

#include "core/content_type.hpp"

namespace zdz::context {

namespace {

// Extensions stand without their dot, as the lookup passes only what follows it.
constexpr http::ContentTypeEntry kByExtension[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"tsv", "text/tab-separated-values; charset=utf-8"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
};

// substr shortens at the end of the data, so input shorter than the prefix simply compares
// unequal.
bool has_prefix(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// The size is tested first because substr throws when the offset lies past the end.
bool at(std::string_view bytes, std::size_t offset, std::string_view what) {
  return bytes.size() >= offset + what.size() && bytes.substr(offset, what.size()) == what;
}

std::string_view sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (has_prefix(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (has_prefix(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (has_prefix(b, "GIF87a") || has_prefix(b, "GIF89a")) return "image/gif";
  // RIFF is a shared container: four bytes of size follow the tag, and the kind of content is
  // named at offset 8.
  if (has_prefix(b, "RIFF") && at(b, 8, "WEBP")) return "image/webp";
  if (has_prefix(b, "RIFF") && at(b, 8, "WAVE")) return "audio/wav";
  if (has_prefix(b, "RIFF") && at(b, 8, "AVI ")) return "video/x-msvideo";
  // Two letters are weak evidence, so the data must also be long enough for the 14-byte bitmap
  // file header.
  if (has_prefix(b, "BM") && b.size() >= 14) return "image/bmp";
  // The "sv" suffix keeps the zero bytes. As a plain C string this would end at once, and the
  // empty prefix would match every file.
  if (has_prefix(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (has_prefix(b, "%PDF-")) return "application/pdf";
  if (has_prefix(b, "PK\x03\x04"sv)) return "application/zip";
  if (has_prefix(b, "wOFF")) return "font/woff";
  if (has_prefix(b, "wOF2")) return "font/woff2";
  if (has_prefix(b, "OggS")) return "audio/ogg";
  if (has_prefix(b, "fLaC")) return "audio/flac";
  if (has_prefix(b, "ID3")) return "audio/mpeg";
  if (has_prefix(b, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // The brand after "ftyp" tells these formats apart; any brand not named here counts as MP4.
  if (at(b, 4, "ftyp")) {
    if (at(b, 8, "M4A ") || at(b, 8, "M4B ")) return "audio/mp4";
    if (at(b, 8, "qt  ")) return "video/quicktime";
    if (at(b, 8, "avif")) return "image/avif";
    return "video/mp4";
  }
  // An MPEG audio frame header without a tag in front of it.
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF &&
      (static_cast<unsigned char>(b[1]) & 0xE6) == 0xE2) {
    // The mask keeps the sync and layer bits and ignores version and checksum: 0xFB gives 0xE2 and
    // matches, while 0xF1, as in an AAC stream, gives 0xE0 and does not.
    return "audio/mpeg";
  }
  return {};
}

}  // namespace

std::string content_type_for_name(std::string_view name) {
  // Folders are cut off first, so the dot in "v1.2/readme" is not taken for an extension.
  std::size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The last dot counts: "a.tar.gz" is looked up as "gz", and ".html" as "html".
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::string(http::kOctetStream);
  return std::string(http::content_type_for_extension(kByExtension, base.substr(dot + 1)));
}

std::string sniff_content_type(std::string_view head, std::string_view name) {
  // Bytes win over the name: a PNG image called "a.jpg" is served as image/png. An empty file
  // matches no signature and goes by its name.
  std::string_view found = sniff(head.substr(0, 8192));
  if (!found.empty()) return std::string(found);
  return content_type_for_name(name);
}

}  // namespace zdz::context
