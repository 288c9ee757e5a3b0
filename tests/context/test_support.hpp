#pragma once
// Helpers shared by the context tests.

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded_tables.hpp"

namespace zdz::context {
// The fixture front end of tests/context/fixture_frontend, embedded by the generator.
EmbeddedTables fixture_frontend_tables();
}  // namespace zdz::context

namespace zdz::context::test {

// "'sha256-<base64>'" of the bytes, computed here independently of the generator.
inline std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(size));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// The directives of a policy text, each as its name followed by its sources.
inline std::vector<std::vector<std::string>> directives(std::string_view policy) {
  std::vector<std::vector<std::string>> out;
  while (!policy.empty()) {
    std::size_t semi = policy.find(';');
    auto words = split_words(policy.substr(0, semi));
    if (!words.empty()) out.push_back(words);
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return out;
}

inline std::vector<std::string> directive(std::string_view policy, std::string_view name) {
  for (auto& d : directives(policy)) {
    if (d.front() == name) return std::vector<std::string>(d.begin() + 1, d.end());
  }
  return {};
}

}  // namespace zdz::context::test
