/*
 * Turns sync records into JSON in two ways that carry the same fields. One way streams text
 * through a `JsonWriter` (`record_to_json`, `payload_columns`). The other builds a `Json` value
 * tree (`entry_to_value`). Both write non-finite numbers as null and reduce an end-to-end payload
 * to its mode alone. Attachments are written by the remote-attachment code in both paths.
 * `upsert_entry_map` then records how each remote entry maps to its local row in the
 * `cloud_entry_map` table.
 */
#include "cloud/record_writing.hpp"

#include <cmath>
#include <utility>

namespace tw::wire {

namespace {

// Merges several lambdas into one visitor for `std::visit`, so each alternative of a variant
// reaches the lambda whose parameter matches it.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (the fuzzing build's clang).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// JSON has no number for NaN or infinity, so such a value is written as null. For example, a step
// `position` of NaN appears as `"position":null`.
void write_real(JsonWriter& writer, double value) {
  if (std::isfinite(value)) {
    writer.real(value);
  } else {
    writer.null();
  }
}

// An absent payload becomes null. A plaintext payload becomes an object with mode, body,
// bodyFormat and meta. An e2ee payload becomes `{"mode":"e2ee"}` and nothing more, so no encrypted
// content enters this text.
void write_payload(JsonWriter& writer, const std::optional<Payload>& payload) {
  if (!payload) {
    writer.null();
    return;
  }
  writer.begin_object();
  writer.key("mode");
  std::visit(Overloaded{
                 [&](const Plaintext& plain) {
                   writer.string("plaintext");
                   writer.key("body");
                   writer.string(plain.body);
                   writer.key("bodyFormat");
                   writer.string(plain.body_format);
                   write_meta_field(writer, plain.meta);
                 },
                 [&](const E2ee&) { writer.string("e2ee"); },
             },
             *payload);
  writer.end_object();
}

// The calls write keys in a fixed order, starting with `"recordType":"entry"`, which lets readers
// tell an entry from a tombstone. Every scalar key is always present. Only the nested tag objects
// can leave a key out.
void write_entry(JsonWriter& writer, const Entry& entry) {
  writer.begin_object();
  writer.key("recordType");
  writer.string("entry");
  writer.key("id");
  writer.string(entry.id);
  writer.key("kind");
  writer.string(entry.kind);
  writer.key("dimension");
  writer.string(entry.dimension);
  writer.key("revision");
  writer.integer(entry.revision);
  writer.key("syncVersion");
  writer.string(entry.sync_version);
  writer.key("title");
  writer.string(entry.title);
  writer.key("occurredAt");
  writer.integer(entry.occurred_at);
  writer.key("occurredPrecision");
  writer.string(entry.occurred_precision);
  writer.key("endedAt");
  writer.optional(entry.ended_at);
  writer.key("localDate");
  writer.optional(entry.local_date);
  writer.key("mood");
  writer.optional(entry.mood);
  writer.key("status");
  writer.optional(entry.status);
  writer.key("unlockAt");
  writer.optional(entry.unlock_at);
  writer.key("openedAt");
  writer.optional(entry.opened_at);
  writer.key("starred");
  writer.boolean(entry.starred);
  writer.key("parentId");
  writer.optional(entry.parent_id);
  writer.key("clientRequestId");
  writer.optional(entry.client_request_id);
  writer.key("createdAt");
  writer.integer(entry.created_at);
  writer.key("updatedAt");
  writer.integer(entry.updated_at);
  writer.key("deletedAt");
  writer.optional(entry.deleted_at);
  writer.key("sealedLocked");
  writer.boolean(entry.sealed_locked);
  writer.key("payload");
  write_payload(writer, entry.payload);

  writer.key("tags");
  writer.begin_array();
  for (const Tag& tag : entry.tags) {
    writer.begin_object();
    writer.key("displayName");
    writer.string(tag.display_name);
    // An absent tag key leaves `tagKey` out of that tag object entirely rather than writing null.
    if (tag.tag_key) {
      writer.key("tagKey");
      writer.string(*tag.tag_key);
    }
    writer.end_object();
  }
  writer.end_array();

  writer.key("planSteps");
  writer.begin_array();
  for (const Step& step : entry.plan_steps) {
    writer.begin_object();
    writer.key("id");
    writer.string(step.id);
    writer.key("entryId");
    writer.string(step.entry_id);
    writer.key("title");
    writer.string(step.title);
    writer.key("doneAt");
    writer.optional(step.done_at);
    writer.key("dueAt");
    writer.optional(step.due_at);
    writer.key("position");
    write_real(writer, step.position);
    writer.key("createdAt");
    writer.integer(step.created_at);
    writer.key("updatedAt");
    writer.integer(step.updated_at);
    writer.end_object();
  }
  writer.end_array();

  writer.key("attachments");
  writer.begin_array();
  for (const Remote& remote : entry.attachments) write_remote_attachment(writer, remote);
  writer.end_array();
  writer.end_object();
}

// A tombstone carries only its identity and its two timestamps, under `"recordType":"tombstone"`.
void write_tombstone(JsonWriter& writer, const Tombstone& tombstone) {
  writer.begin_object();
  writer.key("recordType");
  writer.string("tombstone");
  writer.key("id");
  writer.string(tombstone.id);
  writer.key("kind");
  writer.string(tombstone.kind);
  writer.key("deletedAt");
  writer.integer(tombstone.deleted_at);
  writer.key("purgedAt");
  writer.integer(tombstone.purged_at);
  writer.end_object();
}

// Same rule as `writer.optional` in the value-building path: an empty optional becomes JSON null.
template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json real_value(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Mirrors `write_payload`, but `meta` is copied exactly as it is held. In the streaming path,
// anything other than an object is written as `{}`.
Json payload_value(const std::optional<Payload>& payload) {
  if (!payload) return nullptr;
  return std::visit(Overloaded{
                        [](const Plaintext& plain) {
                          return Json{{"mode", "plaintext"},
                                      {"body", plain.body},
                                      {"bodyFormat", plain.body_format},
                                      {"meta", plain.meta}};
                        },
                        [](const E2ee&) { return Json{{"mode", "e2ee"}}; },
                    },
                    *payload);
}

}  // namespace

// A `meta` value that is not an object, such as null or an array, is written as an empty object
// `{}`, so readers can always expect an object here.
void write_meta_object(JsonWriter& writer, const Json& meta) {
  writer.begin_object();
  // `Json` keeps its keys in ascending byte order, so iteration is already the written order.
  if (meta.is_object()) {
    for (const auto& [name, value] : meta.items()) {
      writer.key(name);
      writer.value(value);
    }
  }
  writer.end_object();
}

void write_meta_field(JsonWriter& writer, const Json& meta) {
  writer.key("meta");
  write_meta_object(writer, meta);
}

// The writer appends into `text`, so the returned string holds exactly one top-level object,
// either an entry or a tombstone.
std::string record_to_json(const Record& record) {
  std::string text;
  JsonWriter writer(text);
  std::visit(Overloaded{
                 [&](const Entry& entry) { write_entry(writer, entry); },
                 [&](const Tombstone& tombstone) { write_tombstone(writer, tombstone); },
             },
             record);
  return text;
}

// Holds the same fields as `write_entry` but has no `recordType` key. Its key order comes from
// `Json` itself, not from the order of the assignments below.
Json entry_to_value(const Entry& entry) {
  Json value = Json::object();
  value["id"] = entry.id;
  value["kind"] = entry.kind;
  value["dimension"] = entry.dimension;
  value["revision"] = entry.revision;
  value["syncVersion"] = entry.sync_version;
  value["title"] = entry.title;
  value["occurredAt"] = entry.occurred_at;
  value["occurredPrecision"] = entry.occurred_precision;
  value["endedAt"] = optional_value(entry.ended_at);
  value["localDate"] = optional_value(entry.local_date);
  value["mood"] = optional_value(entry.mood);
  value["status"] = optional_value(entry.status);
  value["unlockAt"] = optional_value(entry.unlock_at);
  value["openedAt"] = optional_value(entry.opened_at);
  value["starred"] = entry.starred;
  value["parentId"] = optional_value(entry.parent_id);
  value["clientRequestId"] = optional_value(entry.client_request_id);
  value["createdAt"] = entry.created_at;
  value["updatedAt"] = entry.updated_at;
  value["deletedAt"] = optional_value(entry.deleted_at);
  value["sealedLocked"] = entry.sealed_locked;
  value["payload"] = payload_value(entry.payload);

  Json tags = Json::array();
  for (const Tag& tag : entry.tags) {
    Json item = {{"displayName", tag.display_name}};
    if (tag.tag_key) item["tagKey"] = *tag.tag_key;
    tags.push_back(std::move(item));
  }
  value["tags"] = std::move(tags);

  Json steps = Json::array();
  for (const Step& step : entry.plan_steps) {
    steps.push_back(Json{{"id", step.id},
                         {"entryId", step.entry_id},
                         {"title", step.title},
                         {"doneAt", optional_value(step.done_at)},
                         {"dueAt", optional_value(step.due_at)},
                         {"position", real_value(step.position)},
                         {"createdAt", step.created_at},
                         {"updatedAt", step.updated_at}});
  }
  value["planSteps"] = std::move(steps);

  Json attachments = Json::array();
  // Attachments go through the same serializer that `serialize_remote` uses, so an attachment
  // looks the same here as when it is sent on its own.
  for (const Remote& remote : entry.attachments) attachments.push_back(serialize_remote_attachment(remote));
  value["attachments"] = std::move(attachments);
  return value;
}

// Gives the body, format and meta text to store in separate columns. When the payload is missing
// or is e2ee, the fallback is an empty body, format "plain" and meta "{}". Meta passes through
// `write_meta_object`, so a meta that is not an object is also stored as "{}".
PayloadColumns payload_columns(const Entry& entry) {
  if (entry.payload) {
    if (const auto* plain = std::get_if<Plaintext>(&*entry.payload)) {
      std::string meta;
      JsonWriter writer(meta);
      write_meta_object(writer, plain->meta);
      return {plain->body, plain->body_format, std::move(meta)};
    }
  }
  return {"", "plain", "{}"};
}

namespace {

// On a conflict the row keeps its first `local_id` and `kind`, takes the remote revision, version,
// deletion, withheld and omitted flags, and has `dirty` reset to 0.
constexpr std::string_view kUpsertEntryMapSql = R"(INSERT INTO cloud_entry_map (
            remote_id, local_id, remote_revision, sync_version, kind, remote_deleted_at, withheld, import_body_omitted
         ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
         ON CONFLICT(remote_id) DO UPDATE SET remote_revision = excluded.remote_revision,
             sync_version = excluded.sync_version, remote_deleted_at = excluded.remote_deleted_at,
             withheld = excluded.withheld, dirty = 0, import_body_omitted = excluded.import_body_omitted)";

}  // namespace

CloudStatusResult upsert_entry_map(sql::Connection& conn, const Entry& entry, std::string_view local_id,
                                   bool import_body_omitted) {
  // An entry is marked withheld only when it is sealed and its body was not already left out at
  // import. For example, sealed_locked=true with import_body_omitted=false gives withheld=1, while
  // true with true gives 0.
  const bool withheld = entry.sealed_locked && !import_body_omitted;
  auto stmt = conn.cached(kUpsertEntryMapSql);
  // Preparing, binding and running the statement all report failure the same way, as an I/O error.
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  if (!stmt->bind_all(entry.id, local_id, entry.revision, entry.sync_version, entry.kind, entry.deleted_at,
                      withheld, import_body_omitted)) {
    return cloud_fail(CloudErrorCode::Io);
  }
  if (!stmt->run()) return cloud_fail(CloudErrorCode::Io);
  return {};
}

}  // namespace tw::wire
