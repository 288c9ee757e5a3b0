#pragma once
// A small virtual display driver package for tests: a ZIP of the three driver files
// written by our stored-member writer, and the description a simulated world gives
// for it (exact length and digests), so the setup checks pass or fail as a test makes
// them.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/zip.hpp"

namespace zdz::test_support {

inline constexpr const char* kDisplayPackageName = "VirtualDisplayDriver-x64.Driver.Only.zip";

inline std::map<std::string, std::string> display_package_members() {
  return {{"MttVDD.cat", "catalog of the test driver\n"},
          {"MttVDD.dll", std::string(4096, 'd')},
          {"MttVDD.inf", "[Version]\nSignature=\"$Windows NT$\"\n"}};
}

// The archive's bytes.
inline std::string display_package_zip(const std::map<std::string, std::string>& members) {
  char name[] = "/tmp/zdz-package-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) std::abort();
  files::FileOps& ops = files::real_file_ops();
  zip::StoredZipWriter writer(ops, fd);
  for (const auto& [member, bytes] : members) {
    if (!writer.begin_member(member, bytes.size(), zip::crc32_update(0, bytes)) || !writer.write(bytes) ||
        !writer.end_member()) {
      std::abort();
    }
  }
  if (!writer.finish()) std::abort();
  ::close(fd);
  auto bytes = files::read_file(ops, name);
  ::unlink(name);
  if (!bytes) std::abort();
  return *bytes;
}

// The description of a package of these bytes and member digests.
inline Json display_package_description(const std::string& zip_bytes,
                                        const std::map<std::string, std::string>& members) {
  Json files = Json::object();
  for (const auto& [member, bytes] : members) files[member] = crypto::sha256_hex(bytes);
  return Json{{"fileName", kDisplayPackageName},
              {"size", static_cast<std::uint64_t>(zip_bytes.size())},
              {"sha256", crypto::sha256_hex(zip_bytes)},
              {"files", files},
              {"version", "26.12.3"}};
}

}  // namespace zdz::test_support
