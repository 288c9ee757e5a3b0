#pragma once
// The journals' commands, as the shell's command table binds them.
//
//  - `native_replica_journal` (asynchronous, any window): arguments "request" (the
//    journal request) and "knownMapRevision" (unsigned, optional); the body runs on the
//    blocking pool against the registered `ReplicaJournalState`.
//  - `native_d1_sample_journal` (synchronous, any window): arguments "context" (any
//    JSON), "expectedRevision" (unsigned, optional) and "patch" (any JSON, optional);
//    the sample journal of the roaming application-data folder of this identifier.
//  - `native_d1_sample_identity` (synchronous, no arguments): {"identifier",
//    "productName"} of the running build.
//
// Arguments that cannot be read fail with the command layer's argument sentence.

#include "desktop/command_call.hpp"

namespace zdz::local_store {

desktop::Reply native_replica_journal(desktop::CommandCall& call);
desktop::Reply native_d1_sample_journal(desktop::CommandCall& call);
desktop::Reply native_d1_sample_identity(desktop::CommandCall& call);

}  // namespace zdz::local_store
