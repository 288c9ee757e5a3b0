/*
 * Accepts a release description only when each field it uses has the right type and shape, then
 * copies it into a ReleaseDescriptor. read_release_descriptor checks the envelope first, then
 * hands the archive and each media entry to read_file_ref, so one bad entry fails the whole
 * description with the same sentence. The address, origin and id checks are shared with the
 * request side, which forms paths and decides where the token goes by them.
 */
#include "content/release_descriptor.hpp"

#include "content/content_internal.hpp"
#include "content/messages.hpp"
#include "core/crypto.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zdz::content {

namespace {

// Upper-case digits are refused because the digest becomes a file name and is later compared as
// text with the computed one.
bool is_lower_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The dot is not part of an extension: "mp4" passes, ".mp4" is refused.
bool is_extension(std::string_view text) {
  if (text.empty() || text.size() > 8) return false;
  for (char c : text) {
    if (!ascii_alnum(c)) return false;
  }
  return true;
}

// The pointer reaches into `object` and holds only while that lives. A member holding JSON null
// gives a non-null pointer, so callers still check the type.
const Json* member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool read_file_ref(const Json* value, bool with_extension, ReleaseFile& out) {
  if (!value || !value->is_object()) return false;
  const Json* url = member(*value, "url");
  const Json* sha = member(*value, "sha256");
  const Json* size = member(*value, "size");
  if (!url || !url->is_string() || !is_allowed_release_url(url->get_ref<const std::string&>())) return false;
  if (!sha || !sha->is_string() || !is_lower_sha256(sha->get_ref<const std::string&>())) return false;
  // Negative and fractional sizes stop here, before the conversion to an unsigned count.
  if (!size || !size->is_number_unsigned()) return false;
  // `out` is filled before the last checks, so a false return can leave it partly set; callers
  // then drop it.
  out.url = url->get<std::string>();
  out.sha256 = sha->get<std::string>();
  out.size = size->get<std::uint64_t>();
  if (out.size > kMaxReleaseFileBytes) return false;
  if (with_extension) {
    const Json* extension = member(*value, "extension");
    if (!extension || !extension->is_string() || !is_extension(extension->get_ref<const std::string&>()))
      return false;
    out.extension = text::ascii_lower(extension->get_ref<const std::string&>());
  }
  return true;
}

}  // namespace

bool is_release_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (char c : id) {
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool is_allowed_release_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || !parsed->host) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && http::is_loopback_address(parsed->hostname());
}

Result<std::string> content_service_base(const char* configured) {
  if (!configured || !is_allowed_release_url(configured)) return fail(std::string(kDeliveryNotSetUp));
  // All trailing slashes go, since callers append a path that starts with one.
  std::string base = configured;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

bool same_origin(std::string_view address, std::string_view base) {
  auto x = url::parse(address);
  auto y = url::parse(base);
  if (!x || !y || !x->host || !y->host) return false;
  // A missing port counts as the scheme's default, so an https address without a port matches one
  // that names 443.
  return x->scheme == y->scheme && x->hostname() == y->hostname() &&
         x->port.value_or(url::default_port(x->scheme).value_or(0)) ==
             y->port.value_or(url::default_port(y->scheme).value_or(0));
}

Result<ReleaseDescriptor> read_release_descriptor(std::string_view body, std::string_view release_id) {
  auto invalid = [] { return fail(std::string(kInvalidReleaseDescription)); };
  if (body.size() > kMaxDescriptorBytes) return invalid();
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return invalid();
  const Json& d = *parsed;
  const Json* format = member(d, "format");
  const Json* version = member(d, "version");
  const Json* id = member(d, "releaseId");
  if (!format || *format != "zideruduzu-content-release") return invalid();
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1) return invalid();
  // An answer for another release is refused even when it is otherwise well formed.
  if (!id || !id->is_string() || id->get_ref<const std::string&>() != release_id) return invalid();
  ReleaseDescriptor out;
  out.release_id = std::string(release_id);
  for (auto [key, target] : {std::pair{"user", &out.user}, {"release", &out.release}, {"show", &out.show}}) {
    const Json* value = member(d, key);
    if (!value || !value->is_object()) return invalid();
    *target = *value;
  }
  if (!read_file_ref(member(d, "archive"), false, out.archive)) return invalid();
  const Json* media = member(d, "media");
  if (!media || !media->is_array()) return invalid();
  // The order of the entries is kept, because the install pairs each downloaded file with its
  // entry by index.
  for (const Json& file : *media) {
    ReleaseFile ref;
    if (!read_file_ref(&file, true, ref)) return invalid();
    out.media.push_back(std::move(ref));
  }
  // Hashing the sorted canonical form ties the digest to the show's content, not to the spacing of
  // the received body.
  out.show_sha256 = crypto::sha256_hex(json::write_canonical(json::sorted(out.show)));
  return out;
}

}  // namespace zdz::content
