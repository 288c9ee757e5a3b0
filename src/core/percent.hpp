#pragma once
// Percent-decoding of the parts of addresses: "%XX" escapes back to their bytes. Any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zdz::text {

// What `percent_decode` does with a "%" that two hexadecimal digits do not follow.
enum class StrayPercent : std::uint8_t {
  kKept,     // it stays as it is, and so does what follows it
  kRefused,  // the whole text is refused
};

// Every "%XX" (two hexadecimal digits of either case) replaced by its byte; "+" and
// every other byte stay as they are. The result is bytes, not yet checked as UTF-8;
// none only when `stray` refuses a stray "%".
std::optional<std::string> percent_decode(std::string_view text, StrayPercent stray);
// The same with stray percents kept, which never fails.
std::string percent_decode(std::string_view text);

}  // namespace zdz::text
