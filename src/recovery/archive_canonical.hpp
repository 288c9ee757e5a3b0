#pragma once
// The one place that lays out the canonical text of the archive records, for the writers
// (into a string) and the digests (into a SHA-256) alike, so a file's digest is always
// the digest of its bytes.

#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "recovery/show_archives.hpp"

namespace zdz::recovery::canonical {

// Canonical text handed piece by piece to a sink.
class Emitter {
 public:
  explicit Emitter(json::ByteSink sink) : sink_(std::move(sink)) {}
  void raw(std::string_view bytes) { sink_(bytes); }
  void string(std::string_view text) { sink_(json::write_canonical(Json(std::string(text)))); }
  void value(const Json& value) { json::write_canonical_to(value, sink_); }
  // `{"<class>":[rows],...}`, the rows of a class given in `texts` written as that text.
  void library(const Library& library, const store::ClassTexts* texts = nullptr);
  // `{"version":N,"show_id":"…","records":{…}}`
  void image(const Archive& image);
  void recovery(const Recovery& snapshot);

 private:
  json::ByteSink sink_;
};

inline std::string to_text(const std::function<void(Emitter&)>& write) {
  std::string out;
  Emitter emitter([&out](std::string_view bytes) { out.append(bytes); });
  write(emitter);
  return out;
}

inline std::string to_digest(const std::function<void(Emitter&)>& write) {
  crypto::Sha256 sha;
  Emitter emitter([&sha](std::string_view bytes) { sha.update(bytes); });
  write(emitter);
  return sha.finish_hex();
}

}  // namespace zdz::recovery::canonical
