/*
 * Holds the fixed sentences the local games show or answer with, and the helper that turns one
 * into a failure. refuse copies its sentence as it stands, and the registration code returns the
 * outcome directly from functions that give a Result. Two sentences, kPortBusy and
 * kGameFileMissing, are templates and have to be filled in before they are handed on, or the
 * braces would show. The constants are views of string literals, so they stay valid for the whole
 * run.
 */
#pragma once
// Sentences of the local games, shared by code and tests. Templates show their
// placeholders in the comment beside them. Several end without a full stop on purpose.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zdz::local_games::messages {

// A fixed sentence as a failure.
inline Failure refuse(std::string_view sentence) { return fail(std::string(sentence)); }

// The file server and the resolver of paths inside a game folder.
// "Could not open this game's local port {port}: {system text}. Close the other program using it and retry."
inline constexpr std::string_view kPortBusy =
    "Could not open this game's local port {}: {}. Close the other program using it and retry.";
inline constexpr std::string_view kChooseInsideFolder = "Choose a file inside the selected game folder.";
// "The game file {path as received} is missing."
inline constexpr std::string_view kGameFileMissing = "The game file {} is missing.";
inline constexpr std::string_view kMustBeInsideFolder = "The file must be inside the selected game folder.";

// Descriptors.
inline constexpr std::string_view kGameFileMoved = "The game file moved. Choose it again on this computer.";
inline constexpr std::string_view kDescriptorName =
    "Choose corva-game.json or a game\u2019s .corva-game.json file.";
// Also the answer of read_registration when a registration file cannot be opened, whatever the
// reason.
inline constexpr std::string_view kLocalGameFileMissing =
    "The local game file is missing. Locate it on this computer.";
// Not for descriptors alone: read_registration gives it for a registration file of more than 16384
// bytes.
inline constexpr std::string_view kDescriptorTooLarge = "The local game descriptor is too large.";
// read_registration gives this for any failure to turn a file's bytes into a Registration, so
// there too the sentence speaks of a descriptor while the registration file is meant.
inline constexpr std::string_view kDescriptorInvalidJson = "The local game descriptor contains invalid JSON.";
inline constexpr std::string_view kFormatNotSupported = "This local game format is not supported.";
inline constexpr std::string_view kNeedsTitleAndPages =
    "The game needs a title, producer page and viewer page.";
inline constexpr std::string_view kNeedsShortTitle = "The game needs a short title.";
inline constexpr std::string_view kNoFolder = "The game has no folder.";
inline constexpr std::string_view kPagesMustBeHtml = "Choose complete game pages ending in .html or .htm.";
inline constexpr std::string_view kChooseConnectionFile =
    "Choose the connection file exported by the installed game.";
inline constexpr std::string_view kCannotOpenConnectionFile =
    "Could not open the installed game connection file.";
inline constexpr std::string_view kCannotReadConnection = "Could not read the game connection.";
inline constexpr std::string_view kConnectionTooLarge = "The game connection message is too large.";
inline constexpr std::string_view kInvalidConnectionFormat = "Invalid game connection format.";
inline constexpr std::string_view kChooseVersion1 = "Choose a version 1 installed game connection.";
inline constexpr std::string_view kInstalledTitleOrPort =
    "The installed game title or local port is invalid.";
inline constexpr std::string_view kInvalidIdentity = "Invalid installed game identity.";

// Registrations.
inline constexpr std::string_view kRegistrationInconsistent =
    "The computer\u2019s local game registration is inconsistent.";
// Given when a descriptor's path cannot be stored as JSON text. write_registration passes it to
// give_up, so the temporary file is removed before the caller gets the answer.
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";
inline constexpr std::string_view kGameListInProducer = "Open the game list in Producer.";

// Registering.
inline constexpr std::string_view kChooseInProducer = "Choose a game in Producer.";
// Answered when the registration lock is found poisoned; no descriptor or registration has been
// read by then.
inline constexpr std::string_view kRegistrationUnavailable = "Game registration is unavailable.";
// Answered when the picked path is already registered but its saved key differs from the
// descriptor's, or the game has changed between folder and installed. The saved registration is
// left as it is.
inline constexpr std::string_view kRegisteredIdentityChanged =
    "The installed game identity changed. Select a new game descriptor to register it.";
// Answered after 64 ports in a row turned out to be held by saved registrations. A failure of the
// port source itself is passed on in its own words instead.
inline constexpr std::string_view kNoPortAvailable = "No local game port is available.";
// Not a failure: the heading of the file dialog, copied into its request.
inline constexpr std::string_view kDialogTitle = "Choose the local game's corva-game.json";
inline constexpr std::string_view kDialogFilterName = "Local game descriptor";

// The signed connection.
inline constexpr std::string_view kCannotOpenConnection = "Could not open the local game connection.";
inline constexpr std::string_view kStartInstalledGame =
    "Start the installed game and enable its Corva connection, then try again.";
inline constexpr std::string_view kConnectionNotAccepted =
    "The installed game did not accept the Corva connection.";
inline constexpr std::string_view kSeparatePages =
    "The game must supply separate local Producer and Viewer pages.";
inline constexpr std::string_view kInvalidSignature = "The game supplied an invalid connection signature.";
inline constexpr std::string_view kGameDoesNotMatch =
    "The running game does not match the selected game connection.";

// Opening.
inline constexpr std::string_view kOpenFromProducerOrViewer =
    "Open a local game from Producer or its Viewer.";
inline constexpr std::string_view kSelectRegisteredGame = "Select a registered local game.";
inline constexpr std::string_view kGameUnavailable = "The game is unavailable.";
inline constexpr std::string_view kSelectInProducerFirst = "Select this game in Producer first.";
inline constexpr std::string_view kRegistrationDoesNotMatch = "The local game registration does not match.";
inline constexpr std::string_view kOpenIdentityChanged =
    "The installed game identity has changed. Choose its new descriptor.";
inline constexpr std::string_view kReRegisterFolder = "Re-register this game folder.";
inline constexpr std::string_view kInvalidGameOrigin = "Invalid game origin.";

// The other desktop platform's controls.
inline constexpr std::string_view kControlsOnShowComputer =
    "Open the Local Game controls on the show computer.";
inline constexpr std::string_view kControlsOnAMac = "Open these Local Game controls on a Mac.";
inline constexpr std::string_view kChooseMacApp = "Choose a Mac application on the show Mac.";
inline constexpr std::string_view kConfirmClosing = "Confirm closing the selected game application.";
inline constexpr std::string_view kMacCapture = "Mac window capture requires Zideruduzu for Mac.";
inline constexpr std::string_view kAudienceInProducer = "Choose the audience window in Producer.";
inline constexpr std::string_view kDisconnectInProducer = "Disconnect the game in Producer.";

}  // namespace zdz::local_games::messages
