#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_messages.hpp"
#include "core/text.hpp"

namespace zdz::json {
namespace {

using Members = std::vector<std::pair<std::string, Json>>;

// Builds the value tree from the parser's events. Objects gather their members in a
// plain list and are settled when they close: sorted by name (stable, so among
// repeated names the last one given is the last of its run and wins) and
// de-duplicated. That keeps parsing O(n log n) in the member count, where looking up
// each key in the ordered map as it arrives would be quadratic.
class TreeBuilder {
 public:
  TreeBuilder(std::size_t max_depth, bool keep_number_text)
      : max_depth_(max_depth), keep_number_text_(keep_number_text) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(std::int64_t v) { return put(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return put(Json(v)); }
  bool number_float(double v, const std::string& text) {
    if (keep_number_text_) {
      std::string pointer = current_pointer();
      number_texts_.emplace_back(std::move(pointer), text);
    }
    return put(Json(v));
  }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }  // never produced by the text reader

  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& k) {
    frames_[depth_ - 1].key = std::move(k);
    return true;
  }
  bool end_object() {
    Json object = settle(frames_[--depth_]);
    return put(std::move(object));
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    Json array = std::move(frames_[--depth_].array);
    return put(std::move(array));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // The library's messages start with its own bracketed code; the sentence after it
    // is what a reader of ours is told.
    if (!error_.empty() && error_.front() == '[') {
      auto close = error_.find("] ");
      if (close != std::string::npos) error_.erase(0, close + 2);
    }
    return false;
  }

  const std::string& error() const { return error_; }
  Json take_root() { return std::move(root_); }
  std::vector<std::string> take_duplicates() { return std::move(duplicates_); }
  std::vector<std::pair<std::string, std::string>> take_number_texts() { return std::move(number_texts_); }

 private:
  struct Frame {
    bool is_object = false;
    Members members;  // objects
    Json array;       // arrays
    std::string key;  // objects: name of the member being read
  };

  bool open(bool is_object) {
    if (depth_ >= max_depth_) {
      error_ = fmt::format(messages::kTooDeep, max_depth_);
      return false;
    }
    // A closed frame stays for the next container at its depth, so the member list of
    // every object of a file grows once rather than once per object.
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.is_object = is_object;
    frame.members.clear();
    frame.key.clear();
    frame.array = is_object ? Json() : Json::array();
    return true;
  }

  bool put(Json value) {
    if (depth_ == 0) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = frames_[depth_ - 1];
    if (top.is_object) {
      top.members.emplace_back(std::move(top.key), std::move(value));
      top.key.clear();
    } else {
      top.array.push_back(std::move(value));
    }
    return true;
  }

  // The pointer of the value about to be placed into the innermost open container.
  std::string current_pointer() const {
    std::string pointer;
    for (std::size_t depth = 0; depth < depth_; ++depth) {
      const Frame& frame = frames_[depth];
      if (frame.is_object) {
        text::append_pointer_token(pointer, frame.key);
      } else {
        text::append_pointer_token(pointer, std::to_string(frame.array.size()));
      }
    }
    return pointer;
  }

  Json settle(Frame& frame) {
    Members& members = frame.members;
    // What the store and the canonical writer lay down is already in order; only other
    // texts pay for the sort.
    auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(members.begin(), members.end(), by_name))
      std::stable_sort(members.begin(), members.end(), by_name);
    Json object = Json::object();
    auto& map = object.get_ref<Json::object_t&>();
    map.reserve(members.size());
    std::string base;
    bool base_known = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      bool repeated_later = i + 1 < members.size() && members[i + 1].first == members[i].first;
      if (repeated_later) {
        bool first_of_run = i == 0 || members[i - 1].first != members[i].first;
        if (first_of_run) {
          if (!base_known) {
            base = current_pointer();
            base_known = true;
          }
          std::string pointer = base;
          text::append_pointer_token(pointer, members[i].first);
          duplicates_.push_back(std::move(pointer));
        }
        continue;
      }
      // The map's own insert searches linearly; the names are already unique and in
      // order, so they go straight onto the end of its storage.
      map.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
    return object;
  }

  std::size_t max_depth_;
  bool keep_number_text_;
  std::vector<Frame> frames_;  // the open ones are the first `depth_`
  std::size_t depth_ = 0;
  Json root_;
  std::string error_;
  std::vector<std::string> duplicates_;
  std::vector<std::pair<std::string, std::string>> number_texts_;
};

Result<ParsedWithDuplicates> parse_tree(std::string_view text, ParseOptions options) {
  TreeBuilder builder(options.max_depth, options.keep_number_text);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    if (builder.error().empty()) return fail(std::string("unreadable JSON"));
    return fail(builder.error());
  }
  ParsedWithDuplicates parsed;
  parsed.value = builder.take_root();
  parsed.duplicate_keys = builder.take_duplicates();
  std::sort(parsed.duplicate_keys.begin(), parsed.duplicate_keys.end());
  parsed.duplicate_keys.erase(std::unique(parsed.duplicate_keys.begin(), parsed.duplicate_keys.end()),
                              parsed.duplicate_keys.end());
  auto texts = builder.take_number_texts();
  // A repeated key leaves several texts for one pointer; the last one given is the
  // value that was kept.
  std::stable_sort(texts.begin(), texts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i + 1 < texts.size() && texts[i + 1].first == texts[i].first) continue;
    parsed.number_texts.push_back(std::move(texts[i]));
  }
  return parsed;
}

// ---------------------------------------------------------------------------------
// Writing

// The writers lay their bytes straight into a buffer they grow ahead of need, and copy
// runs of a string that need no escaping at once: the store writes whole classes
// through them on every save, so the cost per byte is what a save costs.
class TextOut {
 public:
  // Appends to `out`; with a sink, hands on what was written whenever it has grown past
  // one chunk, so a large value never stands whole in memory.
  explicit TextOut(std::string& out, const ByteSink* sink = nullptr) : out_(out), sink_(sink) {
    const std::size_t used = out.size();
    out_.resize(used + 256);
    base_ = out_.data();
    p_ = base_ + used;
    end_ = base_ + out_.size();
  }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() { out_.resize(static_cast<std::size_t>(p_ - base_)); }

  // Room for `n` more bytes; `advance` or `commit` then tells how many were written.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(std::size_t n) { p_ += n; }
  void commit(char* end) { p_ = end; }

  [[gnu::always_inline]] void put(char c) {
    if (p_ == end_) grow(1);
    *p_++ = c;
  }
  [[gnu::always_inline]] void append(const char* data, std::size_t n) {
    char* o = room(n);
    copy_bytes(o, data, n);
    p_ = o + n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }

  // Written so far, for the size estimate of `expect`.
  std::size_t written() const { return static_cast<std::size_t>(p_ - base_); }
  // Makes room at once for what is about to come, so a long text is not copied over
  // and over as it grows; nothing with a sink, which never holds more than a chunk.
  void expect(std::size_t n) {
    if (sink_ == nullptr && static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }

  // Hands the text written so far to the sink once it has grown past one chunk.
  void spill() {
    if (sink_ != nullptr && static_cast<std::size_t>(p_ - base_) >= kChunk) flush();
  }
  void flush() {
    if (sink_ != nullptr && p_ != base_) {
      (*sink_)(std::string_view(base_, static_cast<std::size_t>(p_ - base_)));
      p_ = base_;
    }
  }

  // Short runs (names, ids, numbers) are most of what is copied: those are moved in a
  // few overlapping words instead of a library call each.
  [[gnu::always_inline]] static void copy_bytes(char* to, const char* from, std::size_t n) {
    if (n >= 8 && n <= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, from, 8);
      std::memcpy(&b, from + n - 8, 8);
      std::memcpy(to, &a, 8);
      std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      std::uint32_t a, b;
      std::memcpy(&a, from, 4);
      std::memcpy(&b, from + n - 4, 4);
      std::memcpy(to, &a, 4);
      std::memcpy(to + n - 4, &b, 4);
    } else if (n < 4) {
      for (std::size_t k = 0; k < n; ++k) to[k] = from[k];
    } else {
      std::memcpy(to, from, n);
    }
  }

  static constexpr std::size_t kChunk = 16 * 1024;

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - base_);
    out_.resize(std::max<std::size_t>(used + n, out_.size() * 2));
    base_ = out_.data();
    p_ = base_ + used;
    end_ = base_ + out_.size();
  }

  std::string& out_;
  const ByteSink* sink_;
  char* base_ = nullptr;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

char* put_unsigned(char* p, std::uint64_t v) { return std::to_chars(p, p + 24, v).ptr; }
char* put_signed(char* p, std::int64_t v) { return std::to_chars(p, p + 24, v).ptr; }

// The fraction digits of the eighths.
constexpr std::string_view kEighthFractions[8] = {"0", "125", "25", "375", "5", "625", "75", "875"};

// Whole numbers and eighths below 2^40, the most common doubles of rows (scores,
// halves, quarters), take their exact decimal without the general digit search. It is
// also the shortest that reads back: a decimal with fewer fraction digits lies at
// least 0.005 away, while a double there is within 2^-13 of every neighbour. False
// (nothing written) for any other value.
bool write_eighths(TextOut& out, double v) {
  constexpr double kBound = 1099511627776.0;  // 2^40
  const double eighths = v * 8.0;             // exact: a power of two
  if (!(v > -kBound && v < kBound) || eighths != std::trunc(eighths)) return false;
  const auto count = static_cast<std::int64_t>(eighths);
  const std::uint64_t magnitude =
      count < 0 ? static_cast<std::uint64_t>(-count) : static_cast<std::uint64_t>(count);
  char* const start = out.room(32);
  char* o = start;
  if (count < 0) *o++ = '-';
  o = put_unsigned(o, magnitude / 8);
  *o++ = '.';
  const std::string_view fraction = kEighthFractions[magnitude % 8];
  TextOut::copy_bytes(o, fraction.data(), fraction.size());
  out.advance(static_cast<std::size_t>(o + fraction.size() - start));
  return true;
}

void write_double(TextOut& out, double v) {
  if (!std::isfinite(v)) {
    // No reader produces these; a value built in code that holds one is written as
    // null, as the text form has no spelling for it.
    out.append("null", 4);
    return;
  }
  if (v == 0.0) {
    if (std::signbit(v))
      out.append("-0.0", 4);
    else
      out.append("0.0", 3);
    return;
  }
  if (write_eighths(out, v)) return;
  // The shortest digits that read back to the same double, in d.ddde±x form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  // At most 17 digits, a sign, 16 zeros or so of padding, the point and an exponent.
  char* o = out.room(64);
  char* const start = o;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // digits = d1 d2 ... dn, value = d1.d2...dn × 10^exponent
  char digits[32];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  if (p < end) ++p;  // 'e'
  if (p < end && *p == '+') ++p;
  std::from_chars(p, end, exponent);
  auto copy = [&](const char* from, int count) {
    TextOut::copy_bytes(o, from, static_cast<std::size_t>(count));
    o += count;
  };
  auto zeros = [&](int count) {
    std::memset(o, '0', static_cast<std::size_t>(count));
    o += count;
  };
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      if (n <= exponent + 1) {
        copy(digits, n);
        zeros(exponent + 1 - n);
        *o++ = '.';
        *o++ = '0';
      } else {
        copy(digits, exponent + 1);
        *o++ = '.';
        copy(digits + exponent + 1, n - exponent - 1);
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      zeros(-exponent - 1);
      copy(digits, n);
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      copy(digits + 1, n - 1);
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    o = put_signed(o, exponent < 0 ? -exponent : exponent);
  }
  out.advance(static_cast<std::size_t>(o - start));
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not
// one (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// What a string byte asks of the writer: nothing (copied with its run), an escape, or
// a look at the UTF-8 sequence it starts.
enum class ByteKind : unsigned char { plain, escape, multibyte };

constexpr std::array<ByteKind, 256> make_byte_kinds() {
  std::array<ByteKind, 256> kinds{};
  for (std::size_t c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\')
      kinds[c] = ByteKind::escape;
    else if (c >= 0x80)
      kinds[c] = ByteKind::multibyte;
    else
      kinds[c] = ByteKind::plain;
  }
  return kinds;
}

constexpr std::array<ByteKind, 256> kByteKinds = make_byte_kinds();

// The bytes of `x` that need a look, by the high bit of each: a control byte, '"', '\\'
// or a byte of a multibyte sequence. A borrow runs upward from a byte that needs a
// look, so a byte above such a one may be flagged without need; the lowest flagged
// byte is exact when no byte below it needs a look, and none is flagged when none
// does.
[[gnu::always_inline]] inline std::uint64_t look_mask(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  return (x & kHigh) | below_space | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'));
}

// Eight bytes from `p` with the first byte lowest, as the masks count them.
[[gnu::always_inline]] inline std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The `n` (under eight) bytes at `p` as a word, the rest filled with spaces, which
// need no look; read with at most two loads, never past the end.
[[gnu::always_inline]] inline std::uint64_t short_word(const char* p, std::size_t n) {
  std::uint64_t word = 0;
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      a = __builtin_bswap32(a);
      b = __builtin_bswap32(b);
    }
    // The two loads overlap on the same bytes, which the or keeps as they are.
    word = a | (static_cast<std::uint64_t>(b) << (8 * (n - 4)));
  } else if (n > 0) {
    auto at = [p](std::size_t k) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[k])); };
    word = at(0) | (at(n / 2) << (8 * (n / 2))) | (at(n - 1) << (8 * (n - 1)));
  }
  return word | (0x2020202020202020ULL & (~0ULL << (8 * n)));
}

#if defined(__SSE2__)
// The bytes of the sixteen at `p` that need a look, one bit each (the lowest for the
// first byte); exact for every byte.
[[gnu::always_inline]] inline unsigned look_mask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  // The high bit of a byte of a multibyte sequence is its own mark.
  const __m128i marked = _mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(backslash, v));
  return static_cast<unsigned>(_mm_movemask_epi8(marked));
}
#endif

void write_escape(TextOut& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* o = out.room(6);
  o[0] = '\\';
  switch (c) {
    case '"':
      o[1] = '"';
      out.advance(2);
      return;
    case '\\':
      o[1] = '\\';
      out.advance(2);
      return;
    case '\b':
      o[1] = 'b';
      out.advance(2);
      return;
    case '\t':
      o[1] = 't';
      out.advance(2);
      return;
    case '\n':
      o[1] = 'n';
      out.advance(2);
      return;
    case '\f':
      o[1] = 'f';
      out.advance(2);
      return;
    case '\r':
      o[1] = 'r';
      out.advance(2);
      return;
    default:
      o[1] = 'u';
      o[2] = '0';
      o[3] = '0';
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 0xF];
      out.advance(6);
  }
}

// Moves `i` to the next byte of `data` (of `n` bytes) at or past it that may need a
// look, eight bytes at a time; false when there is none. Bytes before `i` were done.
inline bool next_look(const char* data, std::size_t n, std::size_t& i) {
  while (i + 8 <= n) {
    const std::uint64_t mask = look_mask(load_word(data + i));
    if (mask != 0) {
      i += static_cast<std::size_t>(__builtin_ctzll(mask)) / 8;
      return true;
    }
    i += 8;
  }
  if (i >= n) return false;
  std::uint64_t mask = 0;
  if (n >= 8) {
    // The last eight bytes, those before `i` left out.
    mask = look_mask(load_word(data + n - 8)) & (~0ULL << (8 * (i - (n - 8))));
    if (mask == 0) return false;
    i = n - 8;
  } else {
    mask = look_mask(short_word(data + i, n - i));
    if (mask == 0) return false;
  }
  i += static_cast<std::size_t>(__builtin_ctzll(mask)) / 8;
  return true;
}

// The string from its opening quote on, when a byte at or past `i` may need a look (the
// ones before need none).
[[gnu::noinline]] void write_string_from(TextOut& out, std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  const char* const data = s.data();
  std::size_t run = 0;  // start of the bytes not yet copied
  out.put('"');
  for (;;) {
    // The next byte that may need a look, found from a mask of sixteen or eight bytes.
#if defined(__SSE2__)
    if (i + 16 <= n) {
      const unsigned marks = look_mask16(data + i);
      if (marks == 0) {
        i += 16;
        continue;
      }
      i += static_cast<std::size_t>(__builtin_ctz(marks));
    } else if (!next_look(data, n, i)) {
      break;
    }
#else
    if (!next_look(data, n, i)) break;
#endif
    const auto c = static_cast<unsigned char>(data[i]);
    const ByteKind kind = kByteKinds[c];
    if (kind == ByteKind::plain) {
      // Flagged by a borrow from an escaped byte before it.
      ++i;
      continue;
    }
    if (kind == ByteKind::multibyte) {
      if (std::size_t len = utf8_sequence_length(s, i); len != 0) {
        i += len;
        continue;
      }
    }
    out.append(data + run, i - run);
    if (kind == ByteKind::escape) {
      write_escape(out, c);
    } else {
      // Text built in code from bytes that are not UTF-8: written as U+FFFD so the
      // file stays readable by our own reader instead of being refused whole.
      out.append("\xEF\xBF\xBD", 3);
    }
    run = ++i;
  }
  char* o = out.room(n - run + 1);
  TextOut::copy_bytes(o, data + run, n - run);
  o[n - run] = '"';
  out.advance(n - run + 1);
}

// Most text needs no escaping: looked at eight bytes at a time, it is copied whole;
// the first word with a byte to look at hands the rest to the general loop.
[[gnu::always_inline]] inline void write_string(TextOut& out, std::string_view s) {
  const std::size_t n = s.size();
  const char* const data = s.data();
  std::size_t i = 0;
  if (n < 8) {
    if (look_mask(short_word(data, n)) != 0) return write_string_from(out, s, 0);
  } else if (n <= 16) {
    // Two words that may overlap cover it.
    if ((look_mask(load_word(data)) | look_mask(load_word(data + n - 8))) != 0)
      return write_string_from(out, s, 0);
  } else {
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16)
      if (look_mask16(data + i) != 0) return write_string_from(out, s, i);
    if (i < n && look_mask16(data + n - 16) != 0) return write_string_from(out, s, i);
#else
    for (; i + 8 <= n; i += 8)
      if (look_mask(load_word(data + i)) != 0) return write_string_from(out, s, i);
    if (i < n && look_mask(load_word(data + n - 8)) != 0) return write_string_from(out, s, i);
#endif
  }
  char* o = out.room(n + 2);
  o[0] = '"';
  TextOut::copy_bytes(o + 1, data, n);
  o[n + 1] = '"';
  out.advance(n + 2);
}

// The writer reads values by pointer once their type is known: the checked accessors
// are calls of their own on every value.
void write_scalar(TextOut& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null", 4);
      break;
    case Json::value_t::boolean:
      if (*v.get_ptr<const Json::boolean_t*>())
        out.append("true", 4);
      else
        out.append("false", 5);
      break;
    case Json::value_t::number_integer:
      out.commit(put_signed(out.room(24), *v.get_ptr<const Json::number_integer_t*>()));
      break;
    case Json::value_t::number_unsigned:
      out.commit(put_unsigned(out.room(24), *v.get_ptr<const Json::number_unsigned_t*>()));
      break;
    case Json::value_t::number_float:
      write_double(out, *v.get_ptr<const Json::number_float_t*>());
      break;
    case Json::value_t::string:
      write_string(out, *v.get_ptr<const std::string*>());
      break;
    default:
      out.append("null", 4);
      break;  // binary and discarded: never produced by a reader
  }
}

constexpr std::size_t kAheadObject = 8;
constexpr std::size_t kAheadMembers = 4;
constexpr std::size_t kAheadStrings = 2;
constexpr std::size_t kAheadText = 1;

void prefetch_object(const Json& v) {
  if (v.is_object()) __builtin_prefetch(v.get_ptr<const Json::object_t*>());
}

// The members of an object and the heap text of its string values.
void prefetch_members(const Json& v) {
  if (!v.is_object()) return;
  const auto& members = *v.get_ptr<const Json::object_t*>();
  const char* begin = reinterpret_cast<const char*>(members.data());
  const char* end = reinterpret_cast<const char*>(members.data() + members.size());
  for (const char* line = begin; line < end; line += 64) __builtin_prefetch(line);
}

// The string values of an object, then (with `text`) the bytes they hold.
void prefetch_strings(const Json& v, bool text) {
  if (!v.is_object()) return;
  for (const auto& [key, member] : *v.get_ptr<const Json::object_t*>()) {
    if (!member.is_string()) continue;
    const std::string& value = *member.get_ptr<const std::string*>();
    if (text)
      __builtin_prefetch(value.data());
    else
      __builtin_prefetch(&value);
  }
}

void write_compact_into(TextOut& out, const Json& v) {
  if (v.is_object()) {
    out.put('{');
    bool first = true;
    for (const auto& [key, member] : *v.get_ptr<const Json::object_t*>()) {
      if (!first) out.put(',');
      first = false;
      write_string(out, key);
      out.put(':');
      write_compact_into(out, member);
      out.spill();
    }
    out.put('}');
  } else if (v.is_array()) {
    out.put('[');
    const auto& array = *v.get_ptr<const Json::array_t*>();
    const std::size_t count = array.size();
    for (std::size_t i = 0; i < count; ++i) {
      // Each element's members lie elsewhere on the heap: ask for the ones a few
      // elements ahead while this one is written, so the walk does not wait on memory.
      if (i + kAheadObject < count) prefetch_object(array[i + kAheadObject]);
      if (i + kAheadMembers < count) prefetch_members(array[i + kAheadMembers]);
      if (i + kAheadStrings < count) prefetch_strings(array[i + kAheadStrings], false);
      if (i + kAheadText < count) prefetch_strings(array[i + kAheadText], true);
      if (i != 0) out.put(',');
      const std::size_t before = out.written();
      write_compact_into(out, array[i]);
      // The elements of a long array are mostly alike (rows of one class): the first
      // one's size tells what the rest will take, with some to spare.
      if (i == 0 && count > 16) out.expect((out.written() - before + 1) * (count - 1) / 8 * 9);
      out.spill();
    }
    out.put(']');
  } else {
    write_scalar(out, v);
  }
}

void newline_indent(TextOut& out, std::size_t depth) {
  char* o = out.room(1 + depth * 2);
  o[0] = '\n';
  std::memset(o + 1, ' ', depth * 2);
  out.advance(1 + depth * 2);
}

void write_pretty_into(TextOut& out, const Json& v, std::size_t depth) {
  if (v.is_object() && !v.empty()) {
    out.put('{');
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      if (!first) out.put(',');
      first = false;
      newline_indent(out, depth + 1);
      write_string(out, key);
      out.append(": ", 2);
      write_pretty_into(out, member, depth + 1);
    }
    newline_indent(out, depth);
    out.put('}');
  } else if (v.is_array() && !v.empty()) {
    out.put('[');
    bool first = true;
    for (const auto& element : v) {
      if (!first) out.put(',');
      first = false;
      newline_indent(out, depth + 1);
      write_pretty_into(out, element, depth + 1);
    }
    newline_indent(out, depth);
    out.put(']');
  } else {
    write_compact_into(out, v);  // scalars, `[]` and `{}`
  }
}

bool equal_numbers(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  // Both integers: equal by value, whichever of the two integer kinds holds them.
  auto negative = [](const Json& v) { return v.is_number_unsigned() ? false : v.get<std::int64_t>() < 0; };
  if (negative(a) != negative(b)) return false;
  if (negative(a)) return a.get<std::int64_t>() == b.get<std::int64_t>();
  auto as_unsigned = [](const Json& v) {
    return v.is_number_unsigned() ? v.get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(v.get<std::int64_t>());
  };
  return as_unsigned(a) == as_unsigned(b);
}

// Reads a text only as far as it is exactly what the canonical writer makes of what
// the reader takes from it: no white space, members in strictly ascending order of
// their bytes, the writer's own escapes and number spellings, well-formed UTF-8, no
// deeper nesting than the reader allows. Anything else stops it, so what it passes
// needs no tree to be known as the canonical text of its value.
class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool array_of_elements(std::span<const std::string_view> wanted, std::vector<CanonicalElement>& out) {
    if (p_ == end_ || *p_ != '[') return false;
    ++p_;
    if (p_ != end_ && *p_ == ']') return ++p_ == end_;
    for (;;) {
      const char* const start = p_;
      CanonicalElement& element = out.emplace_back();
      if (p_ != end_ && *p_ == '{') {
        element.is_object = true;
        if (!object(2, &element, wanted)) return false;
      } else if (!value(1)) {
        return false;
      }
      element.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      return *p_ == ']' && ++p_ == end_;
    }
  }

 private:
  // `open`: the containers around the value, which the reader counts against its limit.
  bool value(std::size_t open) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return open < kMaxDepth && object(open + 1, nullptr, {});
      case '[':
        return open < kMaxDepth && array(open + 1);
      case '"': {
        bool escaped = false;
        ++p_;
        return string_rest(escaped);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool array(std::size_t open) {
    ++p_;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(open)) return false;
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  bool object(std::size_t open, CanonicalElement* element, std::span<const std::string_view> wanted) {
    ++p_;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string_view previous;
    for (bool first = true;; first = false) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* const name_start = ++p_;
      bool escaped = false;
      if (!string_rest(escaped)) return false;
      // The order of names is told by their bytes once unescaped: only plain ones are
      // compared here.
      if (escaped) return false;
      const std::string_view name(name_start, static_cast<std::size_t>(p_ - 1 - name_start));
      if (!first && !(previous < name)) return false;
      previous = name;
      if (p_ == end_ || *p_ != ':') return false;
      const char* const value_start = ++p_;
      if (!value(open)) return false;
      if (element != nullptr) {
        for (std::size_t i = 0; i < wanted.size(); ++i)
          if (wanted[i] == name)
            element->members[i] = std::string_view(value_start, static_cast<std::size_t>(p_ - value_start));
      }
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  // From just past the opening quote to just past the closing one.
  bool string_rest(bool& escaped) {
    for (;;) {
#if defined(__SSE2__)
      if (end_ - p_ >= 16) {
        const unsigned marks = look_mask16(p_);
        if (marks == 0) {
          p_ += 16;
          continue;
        }
        p_ += __builtin_ctz(marks);
      }
#endif
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c >= 0x80) {
        const std::size_t len =
            utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (len == 0) return false;
        p_ += len;
      } else {
        ++p_;
      }
    }
  }

  // The writer's escapes only: the short ones it uses, and `\u00xx` in lower case for
  // the other control characters.
  bool escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
        p_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1')) return false;
    const char low = p_[5];
    int digit = 0;
    if (low >= '0' && low <= '9') {
      digit = low - '0';
    } else if (low >= 'a' && low <= 'f') {
      digit = low - 'a' + 10;
    } else {
      return false;
    }
    const int code = (p_[4] - '0') * 16 + digit;
    if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
    p_ += 6;
    return true;
  }

  bool digits() {
    const char* const start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number() {
    const char* const start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!(*p_ >= '1' && *p_ <= '9') || !digits()) {
      return false;
    }
    bool fraction_or_exponent = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      fraction_or_exponent = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      fraction_or_exponent = true;
    }
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (!fraction_or_exponent) {
      // The reader holds `-0` as the integer 0 and an integer past 64 bits as a
      // double, which the writer spells otherwise.
      if (*start == '-') {
        std::int64_t v = 0;
        const auto read = std::from_chars(start, p_, v);
        return text != "-0" && read.ec == std::errc() && read.ptr == p_;
      }
      std::uint64_t v = 0;
      const auto read = std::from_chars(start, p_, v);
      return read.ec == std::errc() && read.ptr == p_;
    }
    if (written_eighths(text)) return true;
    double v = 0;
    const auto read = std::from_chars(start, p_, v);
    if (read.ec != std::errc() || read.ptr != p_ || !std::isfinite(v)) return false;
    spelled_.clear();
    {
      TextOut out(spelled_);
      write_double(out, v);
    }
    return spelled_ == text;
  }

  // Whether `text` (a number with a fraction or exponent) is a whole number or eighth
  // below 2^40 in the exact decimal `write_eighths` gives it, read without the general
  // conversion: what rows mostly hold.
  static bool written_eighths(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos || point == 0 || point > 13) return false;
    std::uint64_t whole = 0;
    const auto read = std::from_chars(text.data(), text.data() + point, whole);
    if (read.ec != std::errc() || read.ptr != text.data() + point || whole >= (std::uint64_t{1} << 40))
      return false;
    const std::string_view fraction = text.substr(point + 1);
    return std::find(std::begin(kEighthFractions), std::end(kEighthFractions), fraction) !=
           std::end(kEighthFractions);
  }

  const char* p_;
  const char* const end_;
  std::string spelled_;  // a double as the writer spells it
};

}  // namespace

Result<Json> parse(std::string_view text, ParseOptions options) {
  options.keep_number_text = false;
  auto parsed = parse_tree(text, options);
  if (!parsed) return fail(std::move(parsed.error()));
  return std::move(parsed->value);
}

Result<ParsedWithDuplicates> parse_reporting_duplicates(std::string_view text, ParseOptions options) {
  return parse_tree(text, options);
}

void sort_members(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) sort_members(element);
    return;
  }
  if (!value.is_object()) return;
  auto& map = value.get_ref<Json::object_t&>();
  Members members;
  members.reserve(map.size());
  for (auto& [key, member] : map) {
    sort_members(member);
    members.emplace_back(key, std::move(member));
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  map.clear();
  for (auto& [key, member] : members) map.emplace_back(std::move(key), std::move(member));
}

Json sorted(Json value) {
  sort_members(value);
  return value;
}

void append_canonical(std::string& out, const Json& value) {
  TextOut writer(out);
  write_compact_into(writer, value);
}

void append_canonical_string(std::string& out, std::string_view text) {
  TextOut writer(out);
  write_string(writer, text);
}

// A short text keeps no more than it holds: callers keep many of them (one per row).
void settle_capacity(std::string& out) {
  if (out.size() < 4096 && out.capacity() - out.size() > 16) out.shrink_to_fit();
}

std::string write_canonical(const Json& value) {
  std::string out;
  {
    TextOut writer(out);
    write_compact_into(writer, value);
  }
  settle_capacity(out);
  return out;
}

void write_canonical_to(const Json& value, const ByteSink& sink) {
  std::string out;
  out.reserve(2 * TextOut::kChunk);
  TextOut writer(out, &sink);
  write_compact_into(writer, value);
  writer.flush();
}

std::string write_compact(const Json& value) { return write_canonical(value); }

std::string write_pretty(const Json& value) {
  std::string out;
  {
    TextOut writer(out);
    write_pretty_into(writer, value, 0);
  }
  settle_capacity(out);
  return out;
}

bool equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return equal_numbers(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // The ordered map looks names up one by one; sorting both member lists keeps a
      // comparison of large objects from turning quadratic.
      auto by_name = [](const Json& v) {
        std::vector<const Json::object_t::value_type*> list;
        list.reserve(v.size());
        for (const auto& member : v.get_ref<const Json::object_t&>()) list.push_back(&member);
        std::sort(list.begin(), list.end(), [](auto* x, auto* y) { return x->first < y->first; });
        return list;
      };
      auto am = by_name(a);
      auto bm = by_name(b);
      for (std::size_t i = 0; i < am.size(); ++i) {
        if (am[i]->first != bm[i]->first || !equal(am[i]->second, bm[i]->second)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;  // null, boolean, string, binary
  }
}

ParsedWithDuplicates member_document(const ParsedWithDuplicates& document, const std::string& key) {
  ParsedWithDuplicates part{document.value.at(key), {}, {}};
  const std::string prefix = "/" + key;
  for (const auto& d : document.duplicate_keys) {
    if (d.rfind(prefix + "/", 0) == 0) part.duplicate_keys.push_back(d.substr(prefix.size()));
  }
  for (const auto& [pointer, text] : document.number_texts) {
    if (pointer == prefix || pointer.rfind(prefix + "/", 0) == 0) {
      part.number_texts.emplace_back(pointer.substr(prefix.size()), text);
    }
  }
  return part;
}

bool scan_canonical_array(std::string_view text, std::span<const std::string_view> wanted,
                          std::vector<CanonicalElement>& out) {
  out.clear();
  if (wanted.size() > kMaxScannedMembers) return false;
  CanonicalScanner scanner(text);
  if (scanner.array_of_elements(wanted, out)) return true;
  out.clear();
  return false;
}

}  // namespace zdz::json
