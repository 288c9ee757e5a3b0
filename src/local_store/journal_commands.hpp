#pragma once
// The journals' commands, as the shell's command table binds them.
//
//  - `native_replica_journal` (asynchronous, any window): arguments "request" (the
//    journal request) and "knownMapRevision" (unsigned, optional); the body runs on the
//    blocking pool against the registered `ReplicaJournalState`.
//  - `native_d1_sample_journal` (synchronous, any window): arguments "context" (any
//    JSON), "expectedRevision" (unsigned, optional) and "patch" (any JSON, optional);
//    the sample journal of the roaming application-data folder of this identifier,
//    under the registered `SampleJournalState`'s lock.
//  - `native_d1_sample_identity` (synchronous, no arguments): {"identifier",
//    "productName"} of the running build.
//
// Arguments that cannot be read fail with the command layer's argument sentence.

#include "desktop/command_call.hpp"

namespace zdz::desktop {
class AppBuilder;
}  // namespace zdz::desktop

namespace zdz::local_store {

desktop::Reply native_replica_journal(desktop::CommandCall& call);
desktop::Reply native_d1_sample_journal(desktop::CommandCall& call);
desktop::Reply native_d1_sample_identity(desktop::CommandCall& call);

// Registers the sample journal's state (its lock) with the application being built.
void manage_sample_journal(desktop::AppBuilder& builder);

}  // namespace zdz::local_store
