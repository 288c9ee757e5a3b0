#pragma once
// The release description of the content service (docs/content-delivery.md), read
// strictly: every digest, size, extension and address is checked before any request
// is made or any name is formed from it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zdz::content {

inline constexpr std::uint64_t kMaxReleaseFileBytes = 10'737'418'240ULL;  // 10 GiB
inline constexpr std::size_t kMaxDescriptorBytes = 16 * 1024 * 1024;

struct ReleaseFile {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string extension;  // media files only, lower case
};

struct ReleaseDescriptor {
  std::string release_id;
  Json user;
  Json release;
  Json show;
  ReleaseFile archive;
  std::vector<ReleaseFile> media;
  std::string show_sha256;  // of `show` in canonical form
};

// 1 to 96 ASCII letters, digits, "-" and "_".
bool is_release_id(std::string_view id);

// Whether `text` is an address a release file may come from: https, or http to a
// loopback address.
bool is_allowed_release_url(std::string_view text);

// The base address of the content service with its trailing "/" dropped, or
// kDeliveryNotSetUp when it is absent or not an allowed address.
Result<std::string> content_service_base(const char* configured);

// Whether `address` lies at the origin (scheme, host, port) of `base`.
bool same_origin(std::string_view address, std::string_view base);

// The description for `release_id`, or kInvalidReleaseDescription.
Result<ReleaseDescriptor> read_release_descriptor(std::string_view body, std::string_view release_id);

}  // namespace zdz::content
