/*
 * Decodes, repairs, trims and lower-cases UTF-8 held in byte strings. One strict step decoder
 * serves validation, decoding to code points, lossy repair and both ends of the trim; callers
 * advance by the length a step reports, which is at least 1, so their loops end. Lower-casing
 * first repairs ill-formed input and then hands the text to ICU. The ASCII helpers and the cut for
 * sentences look at bytes alone. The functions share no state between calls.
 */
#include "core/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <memory>

#include "core/panic.hpp"

namespace zdz::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding at `at`: the code point, or for an ill-formed sequence the
// length of its maximal ill-formed part (at least 1) and whether the text ended in it.
struct Step {
  bool ok = false;
  char32_t code_point = 0;
  std::size_t length = 1;
  bool cut_off = false;
};

// Needs `at` below the text's size. The lead byte fixes how many bytes follow, and each of those
// adds six bits: E2 82 AC starts with value 2, becomes 0x82 and then 0x20AC. `low` and `high`
// narrow the first following byte only.
Step decode_at(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {true, lead, 1, false};
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Bytes 80 to BF only continue a sequence, C0 and C1 could only begin overlong forms, and F5
    // and up would pass U+10FFFF.
    return {false, 0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The bytes seen so far were fine, so the whole tail counts as one cut-off part: E2 82 at the
    // end gives length 2.
    if (at + k >= s.size()) return {false, 0, k, true};
    unsigned char c = byte(at + k);
    unsigned char lo = k == 1 ? low : 0x80;
    unsigned char hi = k == 1 ? high : 0xBF;
    // The byte that does not fit is left out of the length, so the caller decodes it afresh: in E2
    // 41 the step has length 1 and the "A" survives.
    if (c < lo || c > hi) return {false, 0, k, false};
    value = (value << 6) | (c & 0x3F);
  }
  return {true, value, need + 1, false};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point that ends just before `end`, and where it starts; nothing when the
// bytes before `end` do not end a well-formed sequence.
bool decode_before(std::string_view s, std::size_t end, char32_t& cp, std::size_t& start) {
  // Tries ever longer tails. For C3 A9, the single byte A9 does not decode, but two bytes do and
  // fill the tail exactly.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    Step step = decode_at(s, end - len);
    if (step.ok && step.length == len) {
      cp = step.code_point;
      start = end - len;
      return true;
    }
    // A byte that is not a continuation byte begins its own sequence, so no longer tail could be
    // one character; the search stops there.
    if (len < 4 && (static_cast<unsigned char>(s[end - len]) & 0xC0) != 0x80) return false;
  }
  return false;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    Step step = decode_at(bytes, at);
    if (!step.ok) return false;
    at += step.length;
  }
  return true;
}

Result<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Step step = decode_at(bytes, at);
    if (!step.ok) {
      if (step.cut_off) return fail(fmt::runtime(kIncompleteUtf8), at);
      return fail(fmt::runtime(kInvalidUtf8), step.length, at);
    }
    out += step.code_point;
    at += step.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  // Paths and names are mostly ASCII: that head is copied at once.
  std::size_t ascii = 0;
  while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
  if (ascii == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.substr(0, ascii));
  for (std::size_t at = ascii; at < bytes.size();) {
    Step step = decode_at(bytes, at);
    if (step.ok) {
      out.append(bytes.substr(at, step.length));
    } else {
      // Each step yields one replacement, so two separate ill-formed parts side by side give two
      // U+FFFD.
      append_utf8(out, kReplacement);
    }
    at += step.length;
  }
  return out;
}

std::string path_to_text_lossy(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Step step = decode_at(text, begin);
    if (!step.ok || !u_isUWhiteSpace(static_cast<UChar32>(step.code_point))) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    char32_t cp = 0;
    std::size_t start = 0;
    if (!decode_before(text, end, cp, start) || start < begin || !u_isUWhiteSpace(static_cast<UChar32>(cp)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  std::string input;
  if (!is_valid_utf8(text)) {
    input = utf8_lossy(text);
    text = input;
  }
  if (text.empty()) return {};
  // Keeps the lengths passed to ICU, including the buffer of one and a half times the text, within
  // int32_t.
  if (text.size() > static_cast<std::size_t>(INT32_MAX) / 4) zdz::panic("text too long to lower-case");
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules such as the Turkish dotless i.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) zdz::panic(fmt::format("lower-casing is unavailable: {}", u_errorName(status)));
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  // When the first guess is too small, ICU reports the length it needs and the second round runs
  // with exactly that. The missing room for a terminating zero is only a warning, which U_FAILURE
  // does not count.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                          text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) zdz::panic(fmt::format("lower-casing failed: {}", u_errorName(status)));
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  zdz::panic("lower-casing failed: the result kept growing");
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  for (char c : token) {
    // Both escapes are made in one pass over the token, so the "~" of a fresh "~1" is not escaped
    // again: "a/b~c" appends "/a~1b~0c".
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer.push_back(c);
    }
  }
}

}  // namespace zdz::text

namespace zdz::text {

std::string bounded_for_sentence(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The text is longer than `max_bytes` here, so `text[cut]` exists. With a limit of 4 and "abcé",
  // byte 4 continues the "é", the cut moves to 3 and the result is "abc…". The ellipsis adds three
  // bytes on top of the limit.
  std::size_t cut = max_bytes;
  // Back off continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace zdz::text
