// The content security policy: the configured text and its application to served pages.

#include <string>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "context/random.hpp"

namespace zdz::context {

namespace {

// The YouTube embedded player's hosts: the video site itself and its static script and
// image host.
constexpr std::string_view kVideoSiteOrigin = "https://www.youtube.com";
constexpr std::string_view kVideoStaticOrigin = "https://s.ytimg.com";

// The pieces are joined as they stand and carry their own separators: this one ends in a space
// because the two video hosts follow inside script-src, and the next begins with the semicolon
// that closes it.
constexpr std::string_view kPolicyHead =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'unsafe-inline' ";
constexpr std::string_view kPolicyStyleAndConnect =
    "; style-src 'self' 'unsafe-inline'"
    "; connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost blob: data: https: wss: "
    "http://localhost:* http://127.0.0.1:*";
// The sources of images and of media: the page itself, the asset scheme in both forms,
// the loopback media server, and the web.
constexpr std::string_view kOwnMediaSources = "'self' asset: http://asset.localhost";
constexpr std::string_view kWebMediaSources = "https: data: blob:";
constexpr std::string_view kPolicyRest =
    "; font-src 'self' data:"
    "; frame-src 'self' https: http://127.0.0.1:* cvworkshop: http://cvworkshop.localhost"
    "; worker-src 'self' blob:"
    "; object-src 'none'"
    "; base-uri 'self'";

using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A run of white space counts as one break, and leading or trailing space yields no empty word.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// "a b; ; c" gives a with the source b, then c with no sources: empty segments vanish. Order and
// repeated names are kept as written.
Directives parse_policy(std::string_view policy) {
  Directives directives;
  while (!policy.empty()) {
    std::size_t semi = policy.find(';');
    std::vector<std::string> words = split_words(policy.substr(0, semi));
    if (!words.empty()) {
      std::string name = std::move(words.front());
      words.erase(words.begin());
      directives.emplace_back(std::move(name), std::move(words));
    }
    // The last directive needs no semicolon. Without this exit npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return directives;
}

// Joins with "; " and single spaces, so a policy that is parsed and written again keeps its order
// but not its original spacing.
std::string write_policy(const Directives& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) out += " " + source;
  }
  return out;
}

// Replaces each placeholder by its own fresh number and answers the numbers in text order.
std::vector<std::string> replace_nonces(std::string& text, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    std::string nonce = std::to_string(random_u64());
    text.replace(at, placeholder.size(), nonce);
    // The search goes on behind the inserted number, which need not be as long as the placeholder.
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

void add_sources(Directives& directives, std::string_view name, const std::vector<std::string>& nonces,
                 std::span<const std::string_view> hashes) {
  // With nothing to add the directive stays as configured; otherwise a missing one would be
  // created here with 'self' alone. This matters because browsers that know nonces and hashes
  // ignore 'unsafe-inline' in a directive that holds one, so inline code then needs its own.
  if (nonces.empty() && hashes.empty()) return;
  auto it = directives.begin();
  while (it != directives.end() && it->first != name) ++it;
  // A new directive takes the place of the default-src fallback for its kind of content, so it is
  // given 'self' below. The iterator is taken afresh because emplace_back may have moved the
  // elements.
  if (it == directives.end()) {
    directives.emplace_back(std::string(name), std::vector<std::string>{});
    it = directives.end() - 1;
  }
  auto& sources = it->second;
  bool has_self = false;
  for (const auto& s : sources) has_self = has_self || s == "'self'";
  if (!has_self) sources.emplace_back("'self'");
  for (const auto& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  // Nonces are wrapped in quotes above, while hashes are appended as they stand and must bring
  // their own.
  for (auto hash : hashes) sources.emplace_back(hash);
}

}  // namespace

std::string_view content_security_policy() {
  // Built on the first call, once even when several threads arrive together, and kept until the
  // program ends, so the returned view stays valid. Images and media share one source list.
  static const std::string text = [] {
    std::string media = std::string(kOwnMediaSources) + " " + std::string(kLoopbackMediaSource) + " " +
                        std::string(kWebMediaSources);
    return std::string(kPolicyHead) + std::string(kVideoSiteOrigin) + " " + std::string(kVideoStaticOrigin) +
           std::string(kPolicyStyleAndConnect) + "; img-src " + media + "; media-src " + media +
           std::string(kPolicyRest);
  }();
  return text;
}

ServedPage apply_page_policy(std::string_view policy, std::string page_text,
                             std::span<const std::string_view> script_hashes) {
  Directives directives = parse_policy(policy);
  // The nonces must be put into the page before the header is written, since both have to carry
  // the same numbers. A page with one script placeholder that became 42 turns "script-src 'self'"
  // into "script-src 'self' 'nonce-42'".
  std::vector<std::string> script_nonces = replace_nonces(page_text, kScriptNoncePlaceholder);
  std::vector<std::string> style_nonces = replace_nonces(page_text, kStyleNoncePlaceholder);
  add_sources(directives, "script-src", script_nonces, script_hashes);
  // Style gets nonces but no hashes, so a page without style placeholders keeps its configured
  // style-src.
  add_sources(directives, "style-src", style_nonces, {});
  return ServedPage{std::move(page_text), write_policy(directives)};
}

}  // namespace zdz::context
