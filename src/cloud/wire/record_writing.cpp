/*
 * Writes wire records as compact JSON text and derives local values from that same writing.
 * `record_to_json` dispatches on the Record variant to the entry or tombstone writer.
 * `entry_to_value` parses the text back, so comparisons see exactly what would be sent.
 * `payload_columns` flattens a plaintext payload into body, format and meta text, with a fixed
 * default otherwise. `upsert_entry_map` records an entry's remote-to-local mapping.
 */
#include "cloud/wire/record_writing.hpp"

#include <cmath>
#include <utility>

namespace tw::wire {

namespace {

// Lets `std::visit` take one lambda per variant alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (the fuzzing build's clang).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void write_real(JsonWriter& writer, double value) {
  // JSON has no NaN or infinity, so a non-finite position is written as null.
  if (std::isfinite(value)) {
    writer.real(value);
  } else {
    writer.null();
  }
}

void write_payload(JsonWriter& writer, const std::optional<Payload>& payload) {
  // An absent payload is written as null, not as an empty object.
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
    // Unlike the entry's optional members, an absent tagKey is omitted rather than written as
    // null.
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
  // Each attachment is written by `write_remote_attachment`, one object per projection.
  for (const Remote& remote : entry.attachments) write_remote_attachment(writer, remote);
  writer.end_array();
  writer.end_object();
}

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

}  // namespace

void write_meta_object(JsonWriter& writer, const Json& meta) {
  writer.begin_object();
  // `Json` keeps its keys in ascending byte order, so iteration is already the written order.
  if (meta.is_object()) {
    for (const auto& [name, value] : meta.items()) {
      writer.key(name);
      // Nested values are written whole, so meta keeps any depth.
      writer.value(value);
    }
  }
  writer.end_object();
}

void write_meta_field(JsonWriter& writer, const Json& meta) {
  writer.key("meta");
  write_meta_object(writer, meta);
}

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

Json entry_to_value(const Entry& entry) {
  // Read back from the written text, so that the value and the text cannot disagree; "2.0" reads as a double.
  Json value = Json::parse(record_to_json(Record{entry}));
  // The member is removed so that the value holds only an entry's own members, like an action's
  // entry object.
  value.erase("recordType");
  return value;
}

PayloadColumns payload_columns(const Entry& entry) {
  // Both an e2ee payload and an absent payload fall through to the default columns.
  if (entry.payload) {
    if (const auto* plain = std::get_if<Plaintext>(&*entry.payload)) {
      std::string meta;
      JsonWriter writer(meta);
      write_meta_object(writer, plain->meta);
      return {plain->body, plain->body_format, std::move(meta)};
    }
  }
  // This is the triple that `record_matches_action` requires of a shell record.
  return {"", "plain", "{}"};
}

namespace {

// On conflict, local_id and kind keep their first stored values, while revision, version,
// deletion, withheld and body-omitted are replaced and dirty is reset to 0.
constexpr std::string_view kUpsertEntryMapSql = R"(INSERT INTO cloud_entry_map (
            remote_id, local_id, remote_revision, sync_version, kind, remote_deleted_at, withheld, import_body_omitted
         ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
         ON CONFLICT(remote_id) DO UPDATE SET remote_revision = excluded.remote_revision,
             sync_version = excluded.sync_version, remote_deleted_at = excluded.remote_deleted_at,
             withheld = excluded.withheld, dirty = 0, import_body_omitted = excluded.import_body_omitted)";

}  // namespace

CloudStatusResult upsert_entry_map(sql::Connection& conn, const Entry& entry, std::string_view local_id,
                                   bool import_body_omitted) {
  // Withheld only when sealed-locked and the import did not omit the body. With sealed_locked true
  // and import_body_omitted true, withheld is false.
  const bool withheld = entry.sealed_locked && !import_body_omitted;
  auto stmt = conn.cached(kUpsertEntryMapSql);
  if (!stmt) return cloud_fail(CloudErrorCode::Io);
  // The binding order follows placeholders ?1 through ?8.
  if (!stmt->bind_all(entry.id, local_id, entry.revision, entry.sync_version, entry.kind, entry.deleted_at,
                      withheld, import_body_omitted)) {
    return cloud_fail(CloudErrorCode::Io);
  }
  // Preparing, binding and running each report failure as Io.
  if (!stmt->run()) return cloud_fail(CloudErrorCode::Io);
  return {};
}

}  // namespace tw::wire
