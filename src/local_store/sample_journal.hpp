#pragma once
// The sample journal of the test copies of the front end: one small JSON document per
// copy ("journal.json" in its own folder of the roaming application-data folder),
// read and written with optimistic revisions, guarded by a lock file, a revision limit,
// a size budget and a screen that keeps credentials out of it.
//
// A copy is named by its context: one of the built-in edition or matched records, or
// a sample copy of the form {"sourceSha", "origin"}. Failures are the fixed lower-case
// codes of messages.hpp, never sentences.
//
// Threads: the file functions keep no state and may run on any thread; requests of the
// command are serialised by the application's lock (`SampleJournalState`), and the
// lock file keeps other processes, and a request that crashed, out of a journal folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sync.hpp"

namespace zdz::local_store {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Built-in records of the test editions and their hosting

struct D1EditionRecord {
  std::string_view identifier;  // the application identifier of the edition's build
  std::string_view source_sha;
  std::string_view origin;
  std::string_view copy_id;
};

struct D1MatchedRecord {
  std::string_view source_sha;
  std::string_view origin;
  std::string_view copy_id;
};

struct D1Records {
  std::array<D1EditionRecord, 4> editions;
  std::array<D1MatchedRecord, 8> matched;
  std::string_view origin_prefix;  // 26 bytes: the https scheme prefix and the host's fixed start
  std::string_view domain_suffix;  // 12 bytes: the hosting service's domain
};

// The records this build carries.
const D1Records& builtin_d1_records();

// True when the value is an object of exactly "sourceSha", "origin" and "copyId", each
// a string equal to that edition record's value (of the built-in records).
bool d1_edition_record_1(const Json& value);
bool d1_edition_record_2(const Json& value);
bool d1_edition_record_3(const Json& value);
bool d1_edition_record_4(const Json& value);
bool d1_edition_record_matches(const D1EditionRecord& record, const Json& value);

// True for an edition record, a matched record or the sample form: exactly
// "sourceSha" (40 of 0-9 and a-f) and "origin" (26 to 255 bytes, the sample prefix,
// the domain suffix, and only a-z, 0-9, "-" and "." after the scheme).
bool d1_identity_matches(const Json& value);
bool d1_identity_matches(const D1Records& records, const Json& value);

// The origin after its 8-byte "https://" prefix; none when it does not begin with it.
std::optional<std::string_view> after_scheme_prefix(std::string_view origin);

// ---------------------------------------------------------------------------------------
// The journal document

inline constexpr std::size_t kD1JournalBudget = 4'000'000;
inline constexpr std::uint64_t kD1MaxExpectedRevision = 9007199254740990ULL;  // 2^53 - 2
inline constexpr std::size_t kD1ScreenMaxDepth = 85;

inline constexpr std::string_view kD1MatchedFolder = "d1-matched-test-v1";
inline constexpr std::string_view kD1SampleFolder = "d1-sample-test-v1";
inline constexpr std::string_view kD1SampleChangedEvent = "cvt-d1-sample-changed";

// True when the value fails the credential screen: a value deeper than 85 levels, an
// object member whose lower-cased name is a credential name, or a string holding JSON
// (it begins with "{" or "[" and parses) that fails in turn, one level deeper.
bool contains_credential_keys(const Json& value, std::size_t depth);

// The journal folder of a context under the roaming folder: d1-matched-test-v1/<copyId>
// for a context with a string "copyId", else d1-sample-test-v1. A context that is none
// of the admitted forms is "d1_journal_request_refused".
Result<fs::path> d1_journal_dir(const D1Records& records, const fs::path& roaming, const Json& context);

// The document in the folder, or a new one (revision 0, no values) when none was ever
// written; nothing is written.
Result<Json> d1_journal_load(files::FileOps& fs, const fs::path& dir, const Json& context);

// A read (neither `expected_revision` nor `patch`) or a write (both) of the journal in
// `dir`, under its lock file; the document as loaded, or as read back after the write.
Result<Json> d1_journal_apply(files::FileOps& fs, const D1Records& records, const fs::path& dir,
                              const Json& context, std::optional<std::uint64_t> expected_revision,
                              const std::optional<Json>& patch);

// ---------------------------------------------------------------------------------------
// The command body

// The lock every request of one application goes through; a holder that throws poisons
// it for the rest of the application's life.
struct SampleJournalState {
  PoisonableMutex lock;
};

struct D1JournalRequest {
  Json context;
  std::optional<std::uint64_t> expected_revision;
  std::optional<Json> patch;
};

// What the command is given. All members must be set.
struct D1JournalEnv {
  files::FileOps* files = &files::real_file_ops();
  std::string identifier;  // the running application identifier
  std::function<Result<fs::path>()> roaming_data_dir;
  EventSink* windows = nullptr;
  const D1Records* records = &builtin_d1_records();
  PoisonableMutex* lock = nullptr;
};

// The whole request: the edition gate, the application's lock, the folder, the read or
// write, and after a write whose patch has a "working" member the event
// "cvt-d1-sample-changed" {"revision"} to every window (its failure ignored).
Result<Json> run_d1_sample_journal(const D1JournalEnv& env, const D1JournalRequest& request);

// {"identifier", "productName"}: the running build, "productName" null when none.
Json d1_sample_identity(std::string_view identifier, const std::optional<std::string>& product_name);

}  // namespace zdz::local_store
