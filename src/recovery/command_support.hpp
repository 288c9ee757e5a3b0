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
#include "local_store/replica.hpp"
#include "recovery/rollback.hpp"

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
  std::optional<Result<T>> out;
  auto gated = local_store::with_replica_gate(app, [&] { out.emplace(body()); });
  if (!gated) return fail(std::move(gated.error()));
  return std::move(*out);
}

// A Producer-only command of an export `id` and what the page `observed`: the two
// arguments, the window (`refusal` for any other), then `body` on the blocking pool.
template <class F>
desktop::Reply producer_export_command(desktop::CommandCall& call, std::string_view refusal, F body) {
  auto id = call.arg<std::string>("id");
  if (!id) return call.fail(id.error());
  auto observed = call.arg<Observation>("observed");
  if (!observed) return call.fail(observed.error());
  auto label = call.window_label();
  if (!label) return call.fail(label.error());
  if (*label != kProducerLabel) return call.fail(std::string(refusal));
  return call.on_blocking_pool([id = *std::move(id), observed = *std::move(observed),
                                body](desktop::App& app) -> Result<Json> { return body(app, id, observed); });
}

}  // namespace zdz::recovery
