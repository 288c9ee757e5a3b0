#pragma once
// Content delivery, the desktop transfer and the backup saves: what the command table
// and the rest of the program use of this folder.
//
//  - Backup saves: a page hands a file name and its text; the user picks the place in
//    a native save dialog and the text lands there durably (docs/content-delivery.md
//    names no file of these: they are the user's).
//  - Content delivery: a release assigned to the signed-in account is downloaded from
//    the content service, checked and installed (`prepared.json`), then committed for
//    the restored event (`ready.json`). Protocol and files: docs/content-delivery.md.
//  - Desktop transfer: a show's files are fingerprinted into a manifest and served to
//    the web content manager on a loopback port (docs/desktop-transfer.md).
//
// Threads: the synchronous commands run on the main thread, the asynchronous ones move
// their work to the blocking pool. State shared between threads sits behind the locks
// documented at the top of each source file.

#include <chrono>
#include <filesystem>

#include "core/result.hpp"
#include "desktop/command_call.hpp"

namespace zdz::desktop {
class App;
class AppBuilder;
}  // namespace zdz::desktop

namespace zdz::content {

namespace fs = std::filesystem;

// ---- backup saves (asynchronous)
desktop::Reply native_save_game_backup(desktop::CommandCall& call);
desktop::Reply native_save_design_recording(desktop::CommandCall& call);
desktop::Reply native_save_performance_trace(desktop::CommandCall& call);
desktop::Reply native_save_throngwire_transfer(desktop::CommandCall& call);

// ---- content delivery
desktop::Reply native_content367_status(desktop::CommandCall& call);   // sync
desktop::Reply native_content367_commit(desktop::CommandCall& call);   // sync
desktop::Reply native_content367_cancel(desktop::CommandCall& call);   // sync
desktop::Reply native_content367_prepare(desktop::CommandCall& call);  // async

// ---- desktop transfer
desktop::Reply native_transfer_prepare(desktop::CommandCall& call);     // async
desktop::Reply native_transfer_connect(desktop::CommandCall& call);     // sync
desktop::Reply native_transfer_disconnect(desktop::CommandCall& call);  // sync
desktop::Reply native_transfer_status(desktop::CommandCall& call);      // sync

// The folder's service states (the desktop transfer, the release installation), which
// its commands find through the application.
void manage_content_states(desktop::AppBuilder& builder);

// Stops the transfer server when one runs and joins its threads; the manifest stays.
// For the program's exit; any thread but the server's own.
void stop_desktop_transfer(desktop::App& app);

// For the program's start, on the blocking pool: what a process killed mid-work left
// staged in the media root (`media::remove_staged_leftovers`), the temporaries of the
// release records' replaces in `content367/` and the empty partial files of
// `content367-downloads/`, each only when last changed before `before`. The partial
// files that hold bytes stay, for the next preparation to resume.
void remove_staged_leftovers(desktop::App& app, std::chrono::system_clock::time_point before);

// `content367/` of the roaming folder and `content367-downloads/` of the local folder
// of the application's identifier; never created here.
Result<fs::path> content_folder(desktop::App& app);
Result<fs::path> content_downloads_folder(desktop::App& app);

}  // namespace zdz::content
