// The small record readers that read files other runs or other pages wrote: a line of
// the media digest cache, the rollback intent, what a page read back from browser
// storage, the recovery selection and a recovery profile's binding. The first byte picks the reader. Nothing
// crashes, and whatever a reader accepts writes back into a form the same reader accepts with the same
// meaning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "media/digest_cache.hpp"
#include "recovery/recovery_profile.hpp"
#include "recovery/recovery_selection.hpp"
#include "recovery/rollback.hpp"

namespace {

using namespace zdz;

void digest_line(std::string_view bytes) {
  const auto parsed = media::parse_digest_line(bytes);
  if (!parsed) return;
  if (parsed->second.size() != 64) std::abort();
  const auto line = media::digest_line_text(parsed->first, parsed->second);
  // A path that is not UTF-8 has no line; every other accepted entry survives a rewrite.
  if (!line) return;
  if (line->empty() || line->back() != '\n') std::abort();
  const auto again = media::parse_digest_line(std::string_view(*line).substr(0, line->size() - 1));
  if (!again || *again != *parsed) std::abort();
}

void rollback_intent(std::string_view bytes) {
  const auto intent = json::read_record<recovery::RollbackIntent>(bytes);
  if (!intent) return;
  const auto again = json::read_record<recovery::RollbackIntent>(recovery::rollback_intent_bytes(*intent));
  if (!again || again->id != intent->id || again->receipt != intent->receipt) std::abort();
}

void observation(std::string_view bytes) {
  const auto observed = json::read_record<recovery::Observation>(bytes);
  if (!observed) return;
  const auto again = json::read_record<recovery::Observation>(
      json::write_compact(recovery::serialize_observation(*observed)));
  if (!again || again->marker != observed->marker || again->pair.queue != observed->pair.queue ||
      again->pair.map != observed->pair.map) {
    std::abort();
  }
}

// A selection that passes its rules has one canonical form, which reads back as itself.
void selection(std::string_view bytes) {
  const auto read = json::read_record<recovery::Selection>(bytes);
  if (!read || !recovery::validate_selection(*read)) return;
  const auto canonical = recovery::canonical_selection_bytes(*read);
  if (!canonical) std::abort();
  const auto again = json::read_record<recovery::Selection>(*canonical);
  if (!again || *again != *read || !recovery::validate_selection(*again)) std::abort();
}

void binding(std::string_view bytes) {
  const auto read = json::read_record<recovery::Binding>(bytes);
  if (!read) return;
  const auto again = json::read_record<recovery::Binding>(recovery::binding_bytes(*read));
  if (!again || again->version != read->version || again->receipt != read->receipt ||
      again->folder != read->folder)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      digest_line(bytes);
      break;
    case 1:
      rollback_intent(bytes);
      break;
    case 2:
      observation(bytes);
      break;
    case 3:
      selection(bytes);
      break;
    default:
      binding(bytes);
      break;
  }
  return 0;
}
