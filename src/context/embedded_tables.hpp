#pragma once
// The descriptor of an embedded front end as the build-time generator writes it: a table
// of files whose Brotli-compressed bytes lie in one blob linked into the program image,
// the script hashes of every script file, and the inline-script hashes of every page.
// Everything a descriptor points at is static data of the program; copying a descriptor
// copies pointers only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zdz::context {

struct EmbeddedFile {
  std::string_view key;      // "/fonts/fonts.css": "/" and the path inside the folder
  std::uint64_t offset = 0;  // where its compressed bytes start in the blob
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;  // bytes after decompression
};

// The inline-script hashes of one page: `count` entries of `page_hash_list` from `first`.
struct PageHashes {
  std::string_view key;
  std::size_t first = 0;
  std::size_t count = 0;
};

struct EmbeddedTables {
  const unsigned char* blob = nullptr;
  std::size_t blob_size = 0;
  std::span<const EmbeddedFile> files;              // ascending byte order of `key`, unique
  std::span<const std::string_view> global_hashes;  // one per ".js"/".mjs" file, in table order
  std::span<const PageHashes> pages;                // one per ".html" file, ascending by key
  std::span<const std::string_view> page_hash_list;
};

}  // namespace zdz::context
