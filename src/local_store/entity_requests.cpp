// The request records of the entity commands and the reply they answer.

#include "local_store/local_store.hpp"

namespace zdz::local_store {

namespace {

// A request may arrive as an object or as a bare array. An array carries no key names, so the
// order of the `field` and `optional` calls in each reader below is part of the format, and its
// length must match too. In an object an unknown key is skipped, but a second "entity" key refuses
// the request.
constexpr json::RecordOptions kRequestForm{.form = json::Form::kObjectOrArray,
                                           .unknown_keys = json::UnknownKeys::kSkip,
                                           .repeated_keys = json::RepeatedKeys::kRefuse,
                                           .array_length = json::ArrayLength::kExact};

}  // namespace

Result<EntityNameRequest> EntityNameRequest::read_json(const json::Source& from) {
  EntityNameRequest r;
  json::RecordReader reader(from, "EntityNameRequest", kRequestForm);
  reader.field("entity", r.entity).optional("source", r.source).optional("durable", r.durable);
  return reader.finish(r);
}

// Only the shape is checked here. A `field` other than the three allowed names, or an empty
// `value`, still parses and is refused later by `entity_query_task`, once the store is open and
// the entity name has passed.
Result<EntityQueryRequest> EntityQueryRequest::read_json(const json::Source& from) {
  EntityQueryRequest r;
  json::RecordReader reader(from, "EntityQueryRequest", kRequestForm);
  reader.field("entity", r.entity).field("field", r.field).field("value", r.value);
  return reader.finish(r);
}

// `durable` stays empty when the caller leaves it out, and the put command then takes it as false.
Result<EntityPutRequest> EntityPutRequest::read_json(const json::Source& from) {
  EntityPutRequest r;
  json::RecordReader reader(from, "EntityPutRequest", kRequestForm);
  reader.field("entity", r.entity)
      .field("records", r.records)
      .optional("source", r.source)
      .optional("durable", r.durable);
  return reader.finish(r);
}

Result<EntityPatchRequest> EntityPatchRequest::read_json(const json::Source& from) {
  EntityPatchRequest r;
  json::RecordReader reader(from, "EntityPatchRequest", kRequestForm);
  reader.field("entity", r.entity)
      .field("id", r.id)
      .field("patch", r.patch)
      .optional("source", r.source)
      .optional("durable", r.durable);
  return reader.finish(r);
}

// Unlike the plain patch, which names its row by `id`, this one picks rows through `where`.
Result<EntityComparePatchRequest> EntityComparePatchRequest::read_json(const json::Source& from) {
  EntityComparePatchRequest r;
  json::RecordReader reader(from, "EntityComparePatchRequest", kRequestForm);
  reader.field("entity", r.entity)
      .field("where", r.where)
      .field("patch", r.patch)
      .optional("source", r.source)
      .optional("durable", r.durable);
  return reader.finish(r);
}

Result<EntityDeleteRequest> EntityDeleteRequest::read_json(const json::Source& from) {
  EntityDeleteRequest r;
  json::RecordReader reader(from, "EntityDeleteRequest", kRequestForm);
  reader.field("entity", r.entity)
      .field("ids", r.ids)
      .optional("source", r.source)
      .optional("durable", r.durable);
  return reader.finish(r);
}

// A reply from `failed` sets just the error and the elapsed time. Reads add a revision but no
// `durable`, which is why these last two are written as optional.
Json StoreCommandReply::to_json() const {
  return json::RecordWriter()
      .field("measurementSchema", std::string(kMeasurementSchema))
      .field("value", value)
      .field("error", error)
      .field("elapsedMs", elapsed_ms)
      .field("bytes", bytes)
      .optional("durable", durable)
      .optional("revision", revision)
      .done();
}

}  // namespace zdz::local_store
