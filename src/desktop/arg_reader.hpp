#pragma once
// Turning one argument of a call into a C++ value, with the rules and complaints of the
// JSON record reader (core/json_record.hpp): "invalid type: integer `5`, expected a
// string", "invalid value: integer `300`, expected u8", "missing field `entity`",
// "duplicate field `entity`", … The command bridge wraps them in the argument error of
// the call.
//
// Every type the record reader reads is an argument type: std::string, bool, the
// integer types (range-checked), double (an integer is taken too, as a page's numbers
// arrive without a fraction), zdz::Json (any value), std::optional<T> (null is none),
// std::vector<T>, std::array<T, N>, and every record with
//   static zdz::Result<T> read_json(const zdz::json::Source& source);
// Repeated keys of the call's arguments reach such a record through the Source. A
// type may instead specialise `zdz::desktop::ArgReader<T>`.

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace zdz::desktop {

template <class T>
struct ArgReader {
  static Result<T> read(const json::Source& source) {
    T out{};
    json::detail::ReadContext context;
    context.integers_as_floats = true;
    auto read = json::detail::read_value(source, out, context);
    if (!read) return Failure(read.error());
    return out;
  }
};

}  // namespace zdz::desktop
