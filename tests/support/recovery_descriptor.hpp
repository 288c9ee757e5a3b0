#pragma once
// A recovery state whose start-up capture is given: for the shell and window tests that
// only need the gate's answer, never the broker.

#include <memory>
#include <optional>
#include <string>

#include "recovery/recovery_selection.hpp"
#include "recovery/storage_recovery.hpp"

namespace zdz::test {

// The two fields of the captured selection the gate reads.
struct RecoveryDescriptor {
  std::string mode;
  std::string browser_id;
};

inline std::shared_ptr<recovery::storage_recovery::State> captured_recovery(
    std::optional<RecoveryDescriptor> descriptor = std::nullopt) {
  std::optional<recovery::Selection> selection;
  if (descriptor) {
    selection.emplace();
    selection->phase = descriptor->mode;
    selection->browser = descriptor->browser_id;
  }
  return recovery::storage_recovery::State::captured(
      recovery::storage_recovery::default_host("com.zideruduzu.desktop"), std::move(selection));
}

}  // namespace zdz::test
