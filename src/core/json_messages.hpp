#pragma once
// The JSON reader's complaints, in one place so code and tests share them.

namespace zdz::json::messages {

// Parsing.
inline constexpr const char* kTooDeep = "JSON nesting is deeper than {} levels";  // limit
inline constexpr const char* kNotANumberToken = "invalid number text `{}`";       // token

// Typed records. The subject of "invalid type" describes the value found (for
// example string "abc", integer `5`, floating point `1.5`, boolean `true`, null,
// map, sequence); the expected part names what the record wanted.
inline constexpr const char* kMissingField = "missing field `{}`";                           // field
inline constexpr const char* kDuplicateField = "duplicate field `{}`";                       // field
inline constexpr const char* kUnknownField = "unknown field `{}`, expected {}";              // field, list
inline constexpr const char* kUnknownFieldNone = "unknown field `{}`, there are no fields";  // field
inline constexpr const char* kInvalidType = "invalid type: {}, expected {}";     // found, expected
inline constexpr const char* kInvalidValue = "invalid value: {}, expected {}";   // found, expected
inline constexpr const char* kInvalidLength = "invalid length {}, expected {}";  // length, expected

// Expected parts.
inline constexpr const char* kExpectStruct = "struct {}";                               // record name
inline constexpr const char* kExpectStructWithElements = "struct {} with {} elements";  // name, count
inline constexpr const char* kExpectStructWithOneElement = "struct {} with 1 element";  // name
inline constexpr const char* kExpectFewerElements = "fewer elements in array";
inline constexpr const char* kExpectSequence = "a sequence";
inline constexpr const char* kExpectString = "a string";
inline constexpr const char* kExpectBoolean = "a boolean";
inline constexpr const char* kExpectAnyValue = "any value";

}  // namespace zdz::json::messages
