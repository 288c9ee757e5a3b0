// The records the recovery and rollback pages read back from browser storage, and the
// plan the native side answers with.

#include "core/json_record.hpp"
#include "recovery/messages.hpp"
#include "recovery/rollback.hpp"

namespace zdz::recovery {

namespace {

// An absent text becomes an explicit null instead of a dropped member, so the object still has
// both members that read_readback_pair demands.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Null means nothing was stored, while an empty string counts as stored text. A number, array or
// object fails.
Result<std::optional<std::string>> readback_text(const json::Source& member) {
  const Json& value = member.value();
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(std::string(kInvalidReadback));
  return std::optional<std::string>(value.get<std::string>());
}

}  // namespace

Result<Legacy> read_readback_pair(const json::Source& source) {
  // The journal's own `Legacy` reader skips unknown members; a read-back must carry the
  // two texts and nothing else, or a page that lost one would pass as "none stored".
  const Json& value = source.value();
  // The size alone would let a doubled member through, since the parsed object keeps one entry per
  // key: `queue`, `queue`, `map` still counts 2. The source is therefore asked about repeats too.
  if (!value.is_object() || value.size() != 2 || source.repeated("queue") || source.repeated("map")) {
    return fail(std::string(kIncompleteReadback));
  }
  auto queue = source.member("queue");
  auto map = source.member("map");
  // Catches two members of which one has another name, such as `queue` and `other`, which pass the
  // size check above.
  if (!queue || !map) return fail(std::string(kIncompleteReadback));
  Legacy pair;
  auto queue_text = readback_text(*queue);
  if (!queue_text) return fail(std::move(queue_text.error()));
  auto map_text = readback_text(*map);
  if (!map_text) return fail(std::move(map_text.error()));
  pair.queue = std::move(*queue_text);
  pair.map = std::move(*map_text);
  return pair;
}

Result<Observation> Observation::read_json(const json::Source& source) {
  Observation r;
  json::RecordReader reader(source, "Observation",
                            {.form = json::Form::kObjectOrArray, .unknown_keys = json::UnknownKeys::kRefuse});
  // The pair goes through the strict reader above, so a missing, extra or repeated text fails the
  // whole observation.
  reader.field("marker", r.marker).field("pair", r.pair, read_readback_pair);
  return reader.finish(r);
}

Json legacy_to_json(const Legacy& legacy) {
  Json out = Json::object();
  out["queue"] = optional_text(legacy.queue);
  out["map"] = optional_text(legacy.map);
  return out;
}

Json serialize_observation(const Observation& observation) {
  Json out = Json::object();
  out["marker"] = optional_text(observation.marker);
  out["pair"] = legacy_to_json(observation.pair);
  return out;
}

Json RecoveryPlan::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["receipt"] = receipt;
  out["original"] = legacy_to_json(original);
  out["target"] = legacy_to_json(target);
  return out;
}

// Holds the same members as to_json, but inserted in alphabetical order on both levels: `receipt`
// falls between `original` and `target`, and `map` comes before `queue`. A new member has to be
// added to both methods, here at its alphabetical place.
Json RecoveryPlan::to_sorted_json() const {
  auto sorted_pair = [](const Legacy& legacy) {
    Json out = Json::object();
    out["map"] = optional_text(legacy.map);
    out["queue"] = optional_text(legacy.queue);
    return out;
  };
  Json out = Json::object();
  out["id"] = id;
  out["original"] = sorted_pair(original);
  out["receipt"] = receipt;
  out["target"] = sorted_pair(target);
  return out;
}

}  // namespace zdz::recovery
