/*
 * Holds only constant text: whole sentences, one fmt pattern whose port and error are filled in at
 * run time, and the kErr texts, which the server puts in the "error" member of an answer beside a
 * status chosen where it is sent.
 */
#pragma once
// Sentences of Local Wi-Fi hosting and the LAN server, shared by code and tests.

#include <string_view>

namespace zdz::lan {

inline constexpr std::string_view kUseMainWindow = "Use the main Producer window.";
inline constexpr std::string_view kChooseShowFirst = "Choose a show first.";
inline constexpr std::string_view kLockFailed = "Local Wi-Fi lock failed";
inline constexpr std::string_view kStopCurrentShowFirst = "Stop the current Local Wi-Fi show first.";
inline constexpr std::string_view kNoRouterAddress =
    "Connect this computer to your router first, then try again.";
// "Cannot open Local Wi-Fi port {port}: {system error}"
inline constexpr std::string_view kCannotOpenPort = "Cannot open Local Wi-Fi port {}: {}";
inline constexpr std::string_view kLocalWifiStopped = "Local Wi-Fi is stopped";
inline constexpr std::string_view kChooseAvailableAddress = "Choose an available router address";
inline constexpr std::string_view kWorkerLockFailed = "Local worker lock failed";

// Error texts of the server's JSON answers.
inline constexpr std::string_view kErrLocalOnly = "Local network access only";
// Sent when the long-poll waiters reach kMaxWaiters, not when the server's connection limit is
// met.
inline constexpr std::string_view kErrTooManyConnections = "Too many connections";
inline constexpr std::string_view kErrFileUnavailable = "File unavailable";
// Covers a full relay table, counting bodies still being read, and a poisoned pending lock.
inline constexpr std::string_view kErrBusy = "Local server is busy";
inline constexpr std::string_view kErrJsonRequired = "JSON required";
inline constexpr std::string_view kErrTooLarge = "Request too large";
// Answers a body that did not arrive whole, and a "hostRemote" member sent to /api/mobile.
inline constexpr std::string_view kErrInvalidRequest = "Invalid request";
// Also the answer to well-formed JSON that is not an object.
inline constexpr std::string_view kErrInvalidJson = "Invalid JSON";
inline constexpr std::string_view kErrNotResponding = "Producer is not responding. Keep its window open.";
inline constexpr std::string_view kErrStopped = "Local Wi-Fi stopped";
inline constexpr std::string_view kErrMethod = "Method unavailable";

}  // namespace zdz::lan
