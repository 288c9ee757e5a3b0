#pragma once
// Sentences of the HTTP server core and client, shared by code and tests.
// Templates show their placeholders in the comment beside them.

#include <string_view>

namespace zdz::http {

// "The address {address} is not a valid IP address."
inline constexpr std::string_view kInvalidListenAddress = "The address {} is not a valid IP address.";
// "The server could not listen on {address} port {port}: {system message}"
inline constexpr std::string_view kListenFailed = "The server could not listen on {} port {}: {}";

// "The request failed: {what the transfer reported}"
inline constexpr std::string_view kRequestFailed = "The request failed: {}";
// "The request header {name} is not valid."
inline constexpr std::string_view kInvalidRequestHeader = "The request header {} is not valid.";
// "The response is larger than {limit} bytes."
inline constexpr std::string_view kResponseTooLarge = "The response is larger than {} bytes.";
inline constexpr std::string_view kRequestCancelled = "The request was cancelled.";
inline constexpr std::string_view kClientUnavailable = "The HTTP client could not be started.";

}  // namespace zdz::http
