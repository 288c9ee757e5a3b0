#pragma once
// Inside the start-up module: the steps of a check run and the media verification, for
// the module's own files and its tests. Everything runs on the calling thread (the
// check thread in the program) and writes the report only through short holds of its
// lock; a poisoned lock drops the update and the step carries on.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/files.hpp"
#include "core/page_buffer.hpp"
#include "core/result.hpp"
#include "shell/startup.hpp"
#include "shell/startup_services.hpp"

namespace zdz::shell {

// ---- the run ----

inline constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;

// The media sub-folders every run creates, in this order.
inline constexpr std::string_view kMediaSubfolders[] = {
    "Music Videos", "Themes", "Game Media",         "Sound Effects",      "Images", "Admin Content",
    "User Content", "Feud",   "Behind the Squares", "Clues & Categories", "Music",  "Spinner",
};

// The probe file's name pattern and its content.
inline constexpr std::string_view kProbeNamePattern = ".corva-startup-{}.tmp";
inline constexpr std::string_view kProbeContent = "Zideruduzu startup check";

// The body of the check thread: every step in order, ending the run in "ready" or
// "error". Answers nothing; the outcome is in the report.
void startup_check_worker(StartupServices& services, StartupState& state);

// A started thread: 0 and the way to wait for its end (empty for a launcher that
// keeps no thread), or the system's error number when none could be created (`body`
// then never runs and is destroyed on the calling thread).
struct LaunchedWorker {
  int error = 0;
  std::function<void()> join;
};
using WorkerLauncher = std::function<LaunchedWorker(std::function<void()> body)>;
// Starts `body` on a new joinable thread with `stack_bytes` of stack; `join` must be
// called exactly once; called on the thread itself, it detaches it.
LaunchedWorker launch_worker_thread(std::function<void()> body, std::size_t stack_bytes);

// `startup_begin` with the thread start given, so a test can refuse it.
Result<StartupReport> startup_begin_with(const std::shared_ptr<StartupState>& state,
                                         const std::shared_ptr<StartupServices>& services, bool retry,
                                         const WorkerLauncher& launch);

// Creates `folder` (with missing parents), then writes, syncs and deletes a probe file
// in it. kCannotCreateFolder or kCannotSaveIn.
Result<void> ensure_writable_folder(files::FileOps& fs, const fs::path& folder);

// Reads the class files `<folder>/<class>.json` in list order, counting each into
// `count` and the report. Without `read_every_class` a class whose file's metadata
// cannot be read is skipped, except "GameSession". A failure names the class in
// `repairEntity` and answers the reader's sentence.
Result<void> check_saved_data_files(StartupServices& services, StartupState& state,
                                    const std::vector<std::string>& classes, const fs::path& folder,
                                    bool read_every_class, std::uint64_t& count);

// The store stage of the partitioned profile, holding the layout lock throughout.
Result<void> check_storage_layout(StartupServices& services, StartupState& state, const fs::path& data_root,
                                  const std::vector<std::string>& classes, std::uint64_t& count);

// Reads the active layout of `root`, then loads the whole store and drops it.
Result<void> verify_partitioned_store(StartupServices& services, const fs::path& root);

// Sets `repairEntity` under the lock.
void set_repair_entity(StartupState& state, const std::string& entity);

// ---- media verification ----

inline constexpr std::size_t kMediaReadBufferBytes = 256 * 1024;

// "startup-files-<version>.json"
std::string verified_files_record_name(std::string_view version);

// Path text → stamp text.
using VerifiedFiles = std::map<std::string, std::string>;

// "<size>:<seconds>:<nanoseconds>" of the last-write time since 1970; nothing for a
// time before 1970.
std::optional<std::string> media_file_stamp(std::uint64_t size, const struct timespec& last_write);
std::optional<std::string> media_file_stamp(const struct stat& st);

// The entries of a record's bytes; nothing unless they are exactly one JSON object
// whose values are all strings (white space around it allowed).
std::optional<VerifiedFiles> read_verified_files(std::string_view bytes);
// The record's text: one compact JSON object.
std::string verified_files_json(const VerifiedFiles& entries);

// Appends every file below `folder` (links skipped, names beginning with "." skipped
// for files only), walking sub-folders; unsorted. kCannotInspectFolder when a folder
// cannot be listed.
Result<void> collect_media_files(files::FileOps& fs, const fs::path& folder, std::vector<fs::path>& out);

struct MediaFilePassed {
  std::optional<std::string> stamp;
};
struct MediaFileWarning {
  std::string message;
};
using MediaFileOutcome = std::variant<MediaFilePassed, MediaFileWarning>;

// Checks one file: skipped when its stamp equals the previous record's, else read
// whole into `buffer`, adding every read to the report's `bytes`.
MediaFileOutcome check_media_file(files::FileOps& fs, const fs::path& file, const VerifiedFiles& previous,
                                  PageBuffer& buffer, StartupState& state);
// The same with the file's path text (its record name) made already.
MediaFileOutcome check_media_file(files::FileOps& fs, const fs::path& file, const std::string& key,
                                  const VerifiedFiles& previous, PageBuffer& buffer, StartupState& state);

// The order in which the stage checks files: paths compared element by element, as
// `fs::path` compares them, found on the bytes (a separator sorts below every other
// byte, so "a/x" comes before "a b/x" as the name "a" comes before "a b").
bool media_path_before(std::string_view a, std::string_view b);

// Appends a warning about `file` under the lock.
void add_startup_warning(StartupState& state, const fs::path& file, std::string message);

// The media stage: walks `media_root`, checks every file in path order, turns problems
// into warnings and rewrites the record in `local_root` with the files that passed.
// Fails only with the walk's sentence.
Result<void> verify_media_files(files::FileOps& fs, const fs::path& media_root, const fs::path& local_root,
                                std::string_view version, StartupState& state, std::uint64_t count);

}  // namespace zdz::shell
