// Build-time generator of embedded data.
//
//   zdz_embed frontend <input folder> <output folder> <name>
//     Compresses every file of the folder with Brotli into <name>.blob, computes the
//     script hashes of every ".js"/".mjs" file and the inline-script hashes of every
//     ".html" page, and writes <name>.S (the blob, included by the assembler) and
//     <name>.cpp, which defines `zdz::context::EmbeddedTables zdz::context::<name>()`.
//
//   zdz_embed text <output folder> <name> <file>...
//     Writes <name>.S holding the files' bytes and <name>.cpp, which defines
//     `std::vector<std::string_view> zdz::context::<name>()`, one text per file in
//     argument order.
//
// The bytes never pass through the C++ compiler: a front end of tens of megabytes would
// make a source file of hundreds.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Good compression at a speed that keeps a build of a large front end in seconds.
constexpr int kBrotliQuality = 9;
constexpr int kBrotliWindow = 22;

[[noreturn]] void die(const std::string& message) { throw std::runtime_error(message); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) die("cannot read " + path.string());
  return bytes;
}

// Writes through a temporary file so an interrupted build leaves no half-written output.
void write_output(const fs::path& path, const std::string& bytes) {
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot create " + temp.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) die("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_text_kind(std::string_view key) {
  for (std::string_view ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".md", ".txt", ".csv", ".tsv",
                               ".webmanifest", ".xml"}) {
    if (ends_with(key, ext)) return true;
  }
  return false;
}

std::string brotli_compress(const std::string& bytes, bool text) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (out_size == 0) out_size = bytes.size() + 1024;
  std::string out(out_size, '\0');
  if (BrotliEncoderCompress(kBrotliQuality, kBrotliWindow, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                            bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    die("Brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

// "'sha256-" + standard Base64 of the SHA-256 digest + "'": a policy source expression.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    die("SHA-256 failed");
  }
  std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

std::size_t find_nocase(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    if (starts_with_nocase(text, i, word)) return i;
  }
  return std::string_view::npos;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads the attributes of a start tag from `at` (just after the tag name) to its ">".
// Answers the position after ">" and whether a `src` attribute is present.
std::size_t scan_start_tag(std::string_view html, std::size_t at, bool& has_src) {
  has_src = false;
  std::size_t i = at;
  while (i < html.size()) {
    char c = html[i];
    if (c == '>') return i + 1;
    if (is_html_space(c) || c == '/') {
      ++i;
      continue;
    }
    std::size_t name_start = i;
    while (i < html.size() && !is_html_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/')
      ++i;
    std::string name;
    for (std::size_t k = name_start; k < i; ++k) name.push_back(lower(html[k]));
    if (name == "src") has_src = true;
    while (i < html.size() && is_html_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_html_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i++];
        while (i < html.size() && html[i] != quote) ++i;
        if (i < html.size()) ++i;
      } else {
        while (i < html.size() && !is_html_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return html.size();
}

// The browser hashes an inline script's text after the parser has turned every CR LF and
// lone CR into LF, so the hash is taken of that form.
std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The hashes of the page's inline scripts (script elements without `src`), in document
// order, each once. Comments are skipped; a script's text runs to the first "</script".
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  std::set<std::string> seen;
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.compare(lt, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (starts_with_nocase(html, lt + 1, "script") && (lt + 7 >= html.size() || is_html_space(html[lt + 7]) ||
                                                       html[lt + 7] == '>' || html[lt + 7] == '/')) {
      bool has_src = false;
      std::size_t body = scan_start_tag(html, lt + 7, has_src);
      std::size_t close = find_nocase(html, "</script", body);
      if (close == std::string_view::npos) close = html.size();
      if (!has_src) {
        std::string hash = sha256_source(normalise_newlines(html.substr(body, close - body)));
        if (seen.insert(hash).second) hashes.push_back(hash);
      }
      i = close;
      continue;
    }
    i = lt + 1;
  }
  return hashes;
}

// A C++ string literal of any bytes: octal escapes cannot run into the next character.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    }
  }
  out.push_back('"');
  return out;
}

std::string asm_string(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void check_identifier(const std::string& name) {
  bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) die("not a C++ identifier: " + name);
}

// The digest of the bytes is written into the assembly so that the object is rebuilt
// whenever they change, even though the path it includes stays the same.
std::string asm_symbol(const std::string& symbol, const fs::path& blob, std::string_view bytes) {
  std::ostringstream s;
  s << "/* Generated by zdz_embed; do not edit. Content " << sha256_source(bytes) << " */\n"
    << "  .section .rodata." << symbol << ",\"a\",%progbits\n"
    << "  .balign 16\n"
    << "  .globl " << symbol << "\n"
    << "  .type " << symbol << ", %object\n"
    << symbol << ":\n"
    << "  .incbin " << asm_string(fs::absolute(blob).string()) << "\n"
    << "  .byte 0\n"
    << "  .size " << symbol << ", . - " << symbol << "\n";
  return s.str();
}

constexpr std::string_view kStackNote = "  .section .note.GNU-stack,\"\",%progbits\n";

struct Entry {
  std::string key;
  std::uint64_t offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
};

int run_frontend(const fs::path& input, const fs::path& out_dir, const std::string& name) {
  check_identifier(name);
  if (!fs::is_directory(input)) die("front-end folder not found: " + input.string());
  fs::create_directories(out_dir);

  std::vector<std::pair<std::string, fs::path>> sources;
  for (auto it = fs::recursive_directory_iterator(input); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string key;
    // Two appends rather than one concatenation: g++ 12 at -O3 warns falsely
    // (-Wrestrict) on `key += "/" + part`.
    for (const auto& part : fs::relative(it->path(), input)) {
      key += '/';
      key += part.string();
    }
    sources.emplace_back(std::move(key), it->path());
  }
  std::sort(sources.begin(), sources.end());

  std::string blob;
  std::vector<Entry> entries;
  std::vector<std::string> global_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (const auto& [key, path] : sources) {
    std::string bytes = read_file(path);
    std::string packed = brotli_compress(bytes, is_text_kind(key));
    entries.push_back({key, blob.size(), packed.size(), bytes.size()});
    blob += packed;
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) global_hashes.push_back(sha256_source(bytes));
    if (ends_with(key, ".html")) pages.emplace_back(key, inline_script_hashes(bytes));
  }

  fs::path blob_path = out_dir / (name + ".blob");
  write_output(blob_path, blob);
  write_output(out_dir / (name + ".S"),
               asm_symbol(name + "_blob", blob_path, blob) + std::string(kStackNote));

  std::ostringstream cpp;
  cpp << "// Generated by zdz_embed from " << input.string() << "; do not edit.\n"
      << "#include <array>\n#include \"context/embedded_tables.hpp\"\n\n"
      << "extern \"C\" const unsigned char " << name << "_blob[];\n\n"
      << "namespace {\n"
      << "using zdz::context::EmbeddedFile;\nusing zdz::context::PageHashes;\n"
      << "constexpr std::array<EmbeddedFile, " << entries.size() << "> kFiles{{\n";
  for (const auto& e : entries) {
    cpp << "  {" << cpp_literal(e.key) << ", " << e.offset << "u, " << e.compressed_size << "u, " << e.size
        << "u},\n";
  }
  cpp << "}};\n"
      << "constexpr std::array<std::string_view, " << global_hashes.size() << "> kGlobalHashes{{\n";
  for (const auto& h : global_hashes) cpp << "  " << cpp_literal(h) << ",\n";
  std::size_t list_size = 0;
  for (const auto& page : pages) list_size += page.second.size();
  cpp << "}};\n"
      << "constexpr std::array<std::string_view, " << list_size << "> kPageHashList{{\n";
  for (const auto& page : pages) {
    for (const auto& h : page.second) cpp << "  " << cpp_literal(h) << ",\n";
  }
  cpp << "}};\n"
      << "constexpr std::array<PageHashes, " << pages.size() << "> kPages{{\n";
  std::size_t first = 0;
  for (const auto& page : pages) {
    cpp << "  {" << cpp_literal(page.first) << ", " << first << "u, " << page.second.size() << "u},\n";
    first += page.second.size();
  }
  cpp << "}};\n"
      << "}  // namespace\n\n"
      << "namespace zdz::context {\n"
      << "EmbeddedTables " << name << "() {\n"
      << "  return EmbeddedTables{" << name << "_blob, " << blob.size()
      << "u, kFiles, kGlobalHashes, kPages, kPageHashList};\n"
      << "}\n"
      << "}  // namespace zdz::context\n";
  write_output(out_dir / (name + ".cpp"), cpp.str());
  return 0;
}

int run_text(const fs::path& out_dir, const std::string& name, const std::vector<fs::path>& files) {
  check_identifier(name);
  fs::create_directories(out_dir);
  std::string assembly;
  std::ostringstream cpp;
  cpp << "// Generated by zdz_embed; do not edit.\n"
      << "#include <string_view>\n#include <vector>\n\n"
      << "extern \"C\" {\n";
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string bytes = read_file(files[i]);
    sizes.push_back(bytes.size());
    std::string symbol = name + "_" + std::to_string(i);
    assembly += asm_symbol(symbol, files[i], bytes);
    cpp << "extern const char " << symbol << "[];\n";
  }
  assembly += kStackNote;
  write_output(out_dir / (name + ".S"), assembly);
  cpp << "}\n\nnamespace zdz::context {\n"
      << "std::vector<std::string_view> " << name << "() {\n"
      << "  return {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    cpp << "    std::string_view(" << name << "_" << i << ", " << sizes[i] << "u),  // "
        << files[i].filename().string() << "\n";
  }
  cpp << "  };\n}\n}  // namespace zdz::context\n";
  write_output(out_dir / (name + ".cpp"), cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "frontend") return run_frontend(args[1], args[2], args[3]);
    if (args.size() >= 3 && args[0] == "text") {
      return run_text(args[1], args[2], std::vector<fs::path>(args.begin() + 3, args.end()));
    }
    std::cerr << "usage: zdz_embed frontend <input folder> <output folder> <name>\n"
                 "       zdz_embed text <output folder> <name> <file>...\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zdz_embed: " << e.what() << "\n";
    return 1;
  }
}
