// The embedded front end: lookups in the generated table and the app scheme's page serving.

#include <brotli/decode.h>

#include <algorithm>

#include "context/content_type.hpp"
#include "context/context.hpp"
#include "context/messages.hpp"
#include "context/text.hpp"
#include "core/text.hpp"

namespace zdz::context {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// "/" and the path's components joined by "/". Both separators count, empty and "."
// components are left out, and ".." stays as it is (no key holds one, so it never
// reaches a file it names).
std::string make_key(std::string_view path) {
  // For example "a//./b\c" becomes "/a/b/c", and a path with no usable component becomes "/".
  std::string key;
  std::size_t i = 0;
  // The bound is inclusive so that i may stand just past a trailing separator: the last part is
  // then empty and skipped, and i moves to size + 1, which ends the loop.
  while (i <= path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      key += "/";
      key += part;
    }
    i = end + 1;
  }
  return key.empty() ? "/" : key;
}

}  // namespace

// A binary search, so the table must be in ascending byte order of its keys; in an unsorted table
// it could miss a key that is there. lower_bound gives the first key not less than the wanted one,
// hence the equality test.
const EmbeddedFile* EmbeddedAssets::find(std::string_view key) const {
  auto it = std::lower_bound(tables_.files.begin(), tables_.files.end(), key,
                             [](const EmbeddedFile& file, std::string_view k) { return file.key < k; });
  if (it == tables_.files.end() || it->key != key) return nullptr;
  return &*it;
}

bool EmbeddedAssets::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  const EmbeddedFile* file = find(key);
  // The offset is tested first so that the subtraction cannot wrap below zero; adding offset and
  // size instead could overflow and let a bad entry pass.
  if (file == nullptr || file->offset > tables_.blob_size ||
      file->compressed_size > tables_.blob_size - file->offset) {
    return std::nullopt;
  }
  std::string bytes(file->size, '\0');
  // In and out value for Brotli: the room in the buffer on entry, the bytes written on return. A
  // stream longer than the recorded size fails to decode, and a shorter one is caught by the
  // comparison.
  std::size_t decoded = bytes.size();
  if (BrotliDecoderDecompress(file->compressed_size, tables_.blob + file->offset, &decoded,
                              reinterpret_cast<std::uint8_t*>(bytes.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != file->size) {
    return std::nullopt;
  }
  return bytes;
}

std::vector<std::string_view> EmbeddedAssets::script_hashes(std::string_view page_key) const {
  std::vector<std::string_view> hashes(tables_.global_hashes.begin(), tables_.global_hashes.end());
  auto it = std::lower_bound(tables_.pages.begin(), tables_.pages.end(), page_key,
                             [](const PageHashes& page, std::string_view k) { return page.key < k; });
  // The same wrap-proof range test as for file bytes. A page without an entry, or with a range
  // outside the list, gets the global hashes alone.
  if (it != tables_.pages.end() && it->key == page_key && it->first <= tables_.page_hash_list.size() &&
      it->count <= tables_.page_hash_list.size() - it->first) {
    auto own = tables_.page_hash_list.subspan(it->first, it->count);
    hashes.insert(hashes.end(), own.begin(), own.end());
  }
  return hashes;
}

Result<ServedAsset> serve_app_path(const EmbeddedAssets& assets, std::string_view policy,
                                   std::string_view request_path) {
  std::string_view path = request_path;
  // One trailing slash goes before decoding, so "/docs/" and "/docs" try the same keys.
  if (ends_with(path, "/")) path.remove_suffix(1);
  // Decoding comes before the key is split, so an encoded separator or dot is treated like a plain
  // one. It happens once: "%252F" ends as the literal text "%2F".
  std::string decoded = text::utf8_lossy(percent_decode(path));
  std::string_view rest = decoded;
  if (rest.empty()) {
    rest = "index.html";
  } else if (rest.front() == '/') {
    rest.remove_prefix(1);
  }
  std::string key = make_key(rest);

  std::optional<std::string> bytes;
  // The first key that yields bytes wins. "/about" tries "/about", "/about.html",
  // "/about/index.html" and then the start page, so an unknown path is answered with "/index.html"
  // rather than an error. An entry that does not decompress is passed over like a missing one.
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    bytes = assets.get(candidate);
    if (bytes) {
      // From here on the key names the file really found, so the content type and the page hashes
      // belong to it and not to the requested path.
      key = std::move(candidate);
      break;
    }
  }
  if (!bytes) return fail(fmt::format(fmt::runtime(messages::kNoEmbeddedFile), request_path));

  ServedAsset served;
  served.content_type = content_type_for_name(key);
  if (ends_with(key, ".html")) {
    std::vector<std::string_view> hashes = assets.script_hashes(key);
    ServedPage page = apply_page_policy(policy, text::utf8_lossy(*bytes), hashes);
    served.bytes = std::move(page.text);
    served.policy = std::move(page.policy);
  } else {
    served.bytes = std::move(*bytes);
  }
  served.key = std::move(key);
  return served;
}

// The result is a view into `uri` and lives no longer than that text. An address that starts with
// "/" skips the scheme search, so a "://" inside its query does no harm.
std::string_view request_path(std::string_view uri) {
  std::string_view rest = uri;
  if (rest.empty() || rest.front() != '/') {
    std::size_t scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
      rest.remove_prefix(scheme_end + 3);
      std::size_t slash = rest.find_first_of("/?#");
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      rest.remove_prefix(colon + 1);
    }
  }
  std::size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return rest;
}

}  // namespace zdz::context
