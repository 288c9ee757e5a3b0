#pragma once
// What the store bodies of the recovery commands share: the store service state and
// the replica gate held around a body.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/result.hpp"
#include "desktop/app.hpp"
#include "local_store/local_store.hpp"
#include "local_store/replica_journal_state.hpp"

namespace zdz::recovery {

inline constexpr std::string_view kProducerLabel = "main";

inline Result<std::shared_ptr<local_store::LocalStoreState>> store_state(desktop::App& app) {
  auto state = app.state<local_store::LocalStoreState>();
  if (!state) return fail(fmt::format("The service state {} is not registered.", "LocalStoreState"));
  return state;
}

// Runs `body` under the replica gate: no journal request can change the retry state
// between the steps of a body.
template <class T>
Result<T> under_replica_gate(desktop::App& app, const std::function<Result<T>()>& body) {
  auto journal = app.state<local_store::ReplicaJournalState>();
  if (!journal) return fail(fmt::format("The service state {} is not registered.", "ReplicaJournalState"));
  std::optional<Result<T>> out;
  auto gated = journal->gate().with_slot([&](local_store::ReplicaSlot&) -> Result<Json> {
    out.emplace(body());
    return Json();
  });
  if (!gated) return fail(std::move(gated.error()));
  return std::move(*out);
}

}  // namespace zdz::recovery
