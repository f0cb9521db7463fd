/*
 * Builds, checks and settles the frozen batches of the first import. `build_import_batch` returns
 * the oldest pending batch if there is one. Otherwise it walks the travelling items in tier and id
 * order to fill one single-tier batch under the item and byte caps, marks oversized items invalid,
 * and freezes the request text with its SHA-256 and a new op id, tying each item to it. Before a
 * resend, `verify_pending_import_batch` re-checks that text and its letters.
 * `parse_bulk_import_reply` matches the server's results and counts against the request, and
 * `confirm_import_batch` applies them after checking the checkpoint.
 */
#include "cloud/import/import_batches.hpp"

#include <limits>
#include <map>
#include <utility>

#include "cloud/import/import_items.hpp"
#include "cloud/session/requests.hpp"
#include "cloud/wire/stored_json.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// An item travels when it is queued and in no batch. A letter also needs tier 0, or a sealed
// status with either an omitted body or an unlock time not after the seal time bound as ?1. A tier
// 2 item also needs its parent mapped to a live cloud id or confirmed in this import, with no
// recorded conflict on that parent.
constexpr std::string_view kTravelling =
    "SELECT i.id, i.tier, i.payload, m.remote_id\n"
    "         FROM cloud_import_items i\n"
    "         LEFT JOIN cloud_entry_map m ON m.local_id = json_extract(i.payload, '$.parentId')\n"
    "             AND m.remote_purged_at IS NULL\n"
    "         LEFT JOIN cloud_import_items parent ON parent.id = json_extract(i.payload, '$.parentId')\n"
    "         WHERE i.state = 'queued' AND i.batch_id IS NULL\n"
    "           AND (json_extract(i.payload, '$.kind') IS NOT 'letter' OR i.tier = 0\n"
    "                OR (json_extract(i.payload, '$.status') IS 'sealed'\n"
    "                    AND (i.body_omitted = 1 OR json_extract(i.payload, '$.unlockAt') <= ?1)))\n"
    "           AND (i.tier <> 2 OR (\n"
    "                (m.remote_id IS NOT NULL OR parent.state = 'confirmed')\n"
    "                AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = parent.id OR c.local_id = "
    "m.local_id)\n"
    "           ))\n"
    "         ORDER BY i.tier, i.id";

// The lease and freezing time are stored with each batch; seq, which orders the pending batches,
// is not set by this statement.
constexpr std::string_view kFreeze =
    "INSERT INTO cloud_import_batches(op_id, lease_id, frozen_at, request_digest, request)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)";

CloudStatusResult run(sql::Connection& conn, std::string_view sql_text, const auto&... args) {
  if (!sql::execute(conn, sql_text, args...)) return cloud_fail(Io);
  return {};
}

struct Candidate {
  std::string id;
  int tier = 0;
  std::string text;  // the payload as it travels
};

// One row of the travelling items with a mapped parent's cloud id put in place.
CloudResult<Candidate> read_candidate(sql::Statement& stmt) {
  auto id = stmt.get_text(0);
  auto tier = stmt.get_int(1);
  auto payload = stored_json_column(stmt, 2);
  auto parent = stmt.get_opt_text(3);
  // A missing parent mapping reads as an empty optional, not a failure; only unreadable columns
  // fail here, while the payload keeps its own error.
  if (!id || !tier || !parent) return cloud_fail(Io);
  if (!payload) return std::unexpected(payload.error());
  // A mapped parent's cloud id replaces the local parentId in the travelling text; otherwise the
  // payload travels as stored.
  if (*parent) {
    if (!payload->is_object()) return cloud_fail(Io);
    (*payload)["parentId"] = **parent;
  }
  return Candidate{std::move(*id), static_cast<int>(*tier), json_text(*payload)};
}

// The next batch's items, read from the travelling items in their order only as far as the batch reaches, so
// building a batch costs the same however many items are still queued behind it. Items too large to travel are
// collected in `too_large`, for the caller to mark once the walk is over.
CloudResult<std::vector<Candidate>> next_batch_items(sql::Connection& conn, std::vector<std::string>& too_large,
                                                     std::int64_t seal_time) {
  auto stmt = sql::query(conn, kTravelling, seal_time);
  if (!stmt) return cloud_fail(Io);
  std::vector<Candidate> batch;
  std::size_t total = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    if (!*row) return batch;
    auto item = read_candidate(*stmt);
    if (!item) return std::unexpected(item.error());
    const std::size_t length = item->text.size();
    // An item that alone reaches the byte cap can never fit, so it is set aside and the walk goes
    // on past it instead of ending the batch.
    if (length >= kImportBatchMaxBytes) {
      too_large.push_back(std::move(item->id));
      continue;
    }
    // The first item fixes the batch's tier. Since rows are ordered by tier, the first item of a
    // higher tier ends the batch, and lower tiers go out first.
    if (!batch.empty() && item->tier != batch.front().tier) return batch;
    if (batch.size() == kImportBatchMaxItems) return batch;
    // Each item counts its length plus one for its comma or bracket. With a cap of 100, items of
    // 40 and 50 bytes total 92; a third of 10 bytes would make 103, so the batch ends without it.
    total += length + 1;
    if (total > kImportBatchMaxBytes) return batch;
    batch.push_back(std::move(*item));
  }
}

CloudResult<std::optional<ImportBatch>> freeze_batch(sql::Connection& conn, const std::vector<Candidate>& items,
                                                     std::string_view lease_id, std::int64_t now) {
  // Tier 0 items go out as tombstones, any other tier as entries, and the other member is an empty
  // array.
  const bool tombstones = items.front().tier == 0;
  std::string op_id = new_uuid_v7_text();
  // Built as text around the stored payload texts, so what is measured is exactly what travels; the members
  // stand in byte order as every key-ordered object is written.
  std::string list;
  for (const Candidate& item : items) {
    list += list.empty() ? "[" : ",";
    list += item.text;
  }
  list += "]";
  std::string request = "{\"entries\":" + (tombstones ? std::string("[]") : list) + ",\"opId\":\"" + op_id +
                        "\",\"tombstones\":" + (tombstones ? list : std::string("[]")) + "}";
  // The digest covers exactly this text, which is stored and re-sent unchanged.
  std::string digest = sha256_hex(request);
  if (auto frozen = run(conn, kFreeze, op_id, lease_id, now, digest, request); !frozen) {
    return std::unexpected(frozen.error());
  }
  // Once tied to the batch, the items drop out of the travelling query, and a receipt can confirm
  // them all by op id.
  for (const Candidate& item : items) {
    if (auto taken = run(conn, "UPDATE cloud_import_items SET batch_id = ?1 WHERE id = ?2", op_id, item.id);
        !taken) {
      return std::unexpected(taken.error());
    }
  }
  return std::optional<ImportBatch>(ImportBatch{std::move(op_id), std::move(digest), std::move(request)});
}

const std::string* text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// An unsigned value above the int64 maximum, a fraction or a non-number all give nullopt rather
// than a wrapped value.
std::optional<std::int64_t> int64_member(const Json& value, std::string_view key) {
  const auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Only these server states make an item retryable; every other state makes it invalid in
// apply_import_receipt.
bool retryable_sqlstate(const std::string& state) {
  if (state == "40001" || state == "40P01" || state == "55P03" || state == "57014") return true;
  return state.size() >= 2 && (state.starts_with("08") || state.starts_with("53"));
}

ConflictCode import_conflict_code(const std::string& code) {
  using enum ConflictCode;
  if (code == "ALREADY_EXISTS") return AlreadyExists;
  if (code == "DUPLICATE_REQUEST_ID") return DuplicateRequestId;
  if (code == "JOURNAL_DATE_CONFLICT") return JournalDateConflict;
  if (code == "TOMBSTONE_VS_LIVE_ENTRY") return TombstoneVsLiveEntry;
  if (code == "TOMBSTONED") return Tombstoned;
  // Unknown codes become the generic Conflict instead of failing the reply.
  return Conflict;
}

// The request's items by id: true for an entry, false for a tombstone.
CloudResult<std::map<std::string, bool>> index_request(const Json& request) {
  std::map<std::string, bool> index;
  // Both members must be arrays even when empty, as freeze_batch writes them; a repeated id keeps
  // the kind of its last occurrence.
  for (const auto& [member, is_entry] : {std::pair{"entries", true}, std::pair{"tombstones", false}}) {
    const auto list = request.is_object() ? request.find(member) : request.end();
    if (!request.is_object() || list == request.end() || !list->is_array()) return cloud_fail(Io);
    for (const Json& item : *list) {
      const std::string* id = text_member(item, "id");
      if (id == nullptr) return cloud_fail(Io);
      index[*id] = is_entry;
    }
  }
  return index;
}

// One reported item: its id must still be in the index (once only) with the kind it claims.
CloudResult<std::string> take_reported(std::map<std::string, bool>& index, const Json& element) {
  const std::string* id = text_member(element, "id");
  const std::string* type = text_member(element, "recordType");
  if (id == nullptr || type == nullptr) return cloud_fail(CloudReplyUnreadable);
  // Erasing the id makes the reply unreadable when the same item is reported twice, when the
  // request never held it, or when its recordType is wrong.
  auto it = index.find(*id);
  if (it == index.end() || *type != (it->second ? "entry" : "tombstone")) return cloud_fail(CloudReplyUnreadable);
  index.erase(it);
  return *id;
}

CloudStatusResult read_results(const Json& body, std::map<std::string, bool>& index, std::int64_t server_now,
                               std::vector<ImportItemResult>& out) {
  const auto conflicts = body.is_object() ? body.find("conflicts") : body.end();
  const auto errors = body.is_object() ? body.find("errors") : body.end();
  if (!body.is_object() || conflicts == body.end() || !conflicts->is_array() || errors == body.end() ||
      !errors->is_array()) {
    return cloud_fail(CloudReplyUnreadable);
  }
  // Conflicts and errors draw on the same index, so an item reported in both lists fails at its
  // second report.
  for (const Json& element : *conflicts) {
    auto id = take_reported(index, element);
    if (!id) return std::unexpected(id.error());
    const std::string* code = text_member(element, "code");
    const auto current = element.find("current");
    if (code == nullptr || current == element.end()) return cloud_fail(CloudReplyUnreadable);
    ImportConflict conflict{std::move(*id), import_conflict_code(*code), std::nullopt};
    if (!current->is_null()) {
      auto record = wire::parse_record(*current, server_now);
      if (!record) return std::unexpected(record.error());
      conflict.current = std::move(*record);
    }
    out.emplace_back(std::move(conflict));
  }
  for (const Json& element : *errors) {
    auto id = take_reported(index, element);
    if (!id) return std::unexpected(id.error());
    const std::string* state = text_member(element, "sqlstate");
    if (state == nullptr) return cloud_fail(CloudReplyUnreadable);
    out.emplace_back(ImportError{std::move(*id), retryable_sqlstate(*state)});
  }
  return {};
}

}  // namespace

// Returns the frozen batch with the lowest seq, or an empty optional when none waits.
CloudResult<std::optional<ImportBatch>> load_pending_import_batch(sql::Connection& conn) {
  auto stmt = sql::query(conn, "SELECT op_id, request_digest, request FROM cloud_import_batches ORDER BY seq LIMIT 1");
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  if (!*row) return std::optional<ImportBatch>();
  auto op_id = stmt->get_text(0);
  auto digest = stmt->get_text(1);
  auto request = stmt->get_text(2);
  if (!op_id || !digest || !request) return cloud_fail(Io);
  return std::optional<ImportBatch>(ImportBatch{std::move(*op_id), std::move(*digest), std::move(*request)});
}

CloudResult<std::optional<ImportBatch>> build_import_batch(sql::Connection& conn, std::string_view lease_id,
                                                           std::int64_t now, std::int64_t seal_time) {
  auto pending = load_pending_import_batch(conn);
  // A batch already frozen is returned unchanged, so an interrupted send repeats with the same op
  // id and bytes rather than rebuilding.
  if (!pending || *pending) return pending;
  if (auto refreshed = refresh_sealed_letter_items(conn, "queued", seal_time); !refreshed) {
    return std::unexpected(refreshed.error());
  }
  std::vector<std::string> too_large;
  auto batch = next_batch_items(conn, too_large, seal_time);
  if (!batch) return std::unexpected(batch.error());
  // Once marked invalid, these items stay out of every later walk, because the query takes only
  // queued items.
  for (const std::string& id : too_large) {
    if (auto marked = run(conn, "UPDATE cloud_import_items SET state = 'invalid' WHERE id = ?1", id); !marked) {
      return std::unexpected(marked.error());
    }
  }
  // An empty walk means nothing can travel at this seal time, not that every item is confirmed.
  if (batch->empty()) return std::optional<ImportBatch>();
  return freeze_batch(conn, *batch, lease_id, now);
}

CloudResult<Json> verify_import_batch_request(const ImportBatch& batch) {
  // A stored request whose text no longer matches its digest, or whose opId differs from the
  // batch's, is refused as IdempotencyKeyReused instead of being resent.
  if (sha256_hex(batch.request) != batch.request_digest) return cloud_fail(IdempotencyKeyReused);
  auto request = parse_stored_json(batch.request);
  if (!request) return std::unexpected(request.error());
  const std::string* op_id = text_member(*request, "opId");
  if (op_id == nullptr || *op_id != batch.op_id) return cloud_fail(IdempotencyKeyReused);
  return request;
}

bool letters_may_travel(const Json& request, std::int64_t seal_time) {
  const auto entries = request.is_object() ? request.find("entries") : request.end();
  if (!request.is_object() || entries == request.end() || !entries->is_array()) return false;
  // Only letters are checked, and each must be sealed. A sealed letter that carries payload or
  // tags also needs an integer unlockAt not after the seal time. A request without an entries
  // array fails.
  for (const Json& entry : *entries) {
    const std::string* kind = text_member(entry, "kind");
    if (kind == nullptr || *kind != "letter") continue;
    const std::string* status = text_member(entry, "status");
    if (status == nullptr || *status != "sealed") return false;
    if (!entry.contains("payload") && !entry.contains("tags")) continue;
    const auto unlock_at = int64_member(entry, "unlockAt");
    if (!unlock_at || *unlock_at > seal_time) return false;
  }
  return true;
}

CloudResult<bool> verify_pending_import_batch(sql::Connection& conn, std::int64_t seal_time) {
  auto pending = load_pending_import_batch(conn);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return false;
  auto request = verify_import_batch_request(**pending);
  if (!request) return std::unexpected(request.error());
  // True only when a pending batch exists and holds a letter that may not travel at this seal
  // time.
  return !letters_may_travel(*request, seal_time);
}

CloudResult<ImportReceipt> parse_bulk_import_reply(const Json& reply, std::string_view op_id, const Json& request) {
  const std::string* reply_op = text_member(reply, "opId");
  if (reply_op == nullptr || *reply_op != op_id) return cloud_fail(CloudReplyUnreadable);
  const std::string* status = text_member(reply, "status");
  if (status == nullptr) return cloud_fail(CloudReplyUnreadable);
  const Json* body = nullptr;
  const Json null_body;
  // An applied reply holds the results at its top level and a replayed one under detail. A missing
  // detail leaves a null body, which read_results rejects.
  if (*status == "applied") {
    body = &reply;
  } else if (*status == "replayed") {
    const auto detail = reply.find("detail");
    body = detail == reply.end() ? &null_body : &*detail;
  } else if (*status == "error") {
    const std::string* code = text_member(reply, "code");
    if (code != nullptr && *code == "IDEMPOTENCY_KEY_REUSED") return cloud_fail(IdempotencyKeyReused);
    if (code != nullptr && *code == "E2EE_REQUIRED") return cloud_fail(E2eeRequired);
    return cloud_fail(CloudReplyUnreadable);
  } else {
    return cloud_fail(CloudReplyUnreadable);
  }
  const auto server_now = int64_member(reply, "serverNowMs");
  if (!server_now) return cloud_fail(CloudReplyUnreadable);
  auto index = index_request(request);
  if (!index) return std::unexpected(index.error());

  ImportReceipt receipt;
  if (auto read = read_results(*body, *index, *server_now, receipt.results); !read) return std::unexpected(read.error());
  std::int64_t counts[3] = {};
  const char* names[3] = {"importedEntries", "importedTombstones", "skippedTombstones"};
  for (int i = 0; i < 3; ++i) {
    const auto value = int64_member(*body, names[i]);
    if (!value || *value < 0 || *value > static_cast<std::int64_t>(kImportBatchMaxItems)) return cloud_fail(CloudReplyUnreadable);
    counts[i] = *value;
  }
  std::int64_t entries = 0, tombstones = 0;
  // The index now holds only items the server reported as neither conflict nor error. The entries
  // left must equal importedEntries, and the tombstones left importedTombstones plus
  // skippedTombstones. With 5 entries and 3 tombstones and one entry conflict, 4 and 3 are left,
  // so counts of 4, 2 and 1 pass.
  for (const auto& [id, is_entry] : *index) ++(is_entry ? entries : tombstones);
  if (entries != counts[0] || tombstones != counts[1] + counts[2]) return cloud_fail(CloudReplyUnreadable);
  const std::int64_t imported = counts[0] + counts[1];
  // In an applied batch only skipped tombstones count as replayed; in a replayed batch every
  // remaining item does.
  if (*status == "applied") {
    receipt.applied = imported;
    receipt.replayed = counts[2];
  } else {
    receipt.replayed = imported + counts[2];
  }
  return receipt;
}

CloudStatusResult apply_import_receipt(sql::Connection& conn, std::string_view op_id,
                                       const std::vector<ImportItemResult>& results) {
  // Every item of the batch is first confirmed and released; the reported results then overwrite
  // the states of the items they name.
  if (auto confirmed = run(conn, "UPDATE cloud_import_items SET state = 'confirmed', batch_id = NULL WHERE batch_id = ?1",
                           op_id);
      !confirmed) {
    return confirmed;
  }
  for (const ImportItemResult& result : results) {
    std::string_view state;
    std::string_view id;
    if (const auto* error = std::get_if<ImportError>(&result)) {
      id = error->id;
      state = error->retryable ? "retry" : "invalid";
    } else {
      const auto& conflict = std::get<ImportConflict>(result);
      id = conflict.id;
      // An ALREADY_EXISTS conflict whose current record has the item's own id may be settled as
      // this item's import; when it is, the item stays confirmed and no conflict is recorded.
      if (conflict.code == ConflictCode::AlreadyExists && conflict.current &&
          std::visit([](const auto& r) -> const std::string& { return r.id; }, *conflict.current) == conflict.id) {
        auto settled = settle_import_item(conn, *conflict.current, false);
        if (!settled) return std::unexpected(settled.error());
        if (*settled) continue;
      }
      const wire::Record* current = conflict.current ? &*conflict.current : nullptr;
      if (auto recorded = record_import_conflict(conn, conflict.id, conflict.code, current); !recorded) return recorded;
      state = "conflict";
    }
    if (auto written = run(conn, "UPDATE cloud_import_items SET state = ?1 WHERE id = ?2", state, id); !written) {
      return written;
    }
  }
  // The batch row is deleted last, in the caller's transaction, so the states and the deletion
  // commit together or not at all.
  return run(conn, "DELETE FROM cloud_import_batches WHERE op_id = ?1", op_id);
}

CloudStatusResult confirm_import_batch(CloudGuard& guard, Db& db, const Checkpoint& checkpoint,
                                       std::string_view op_id, const std::vector<ImportItemResult>& results) {
  auto journal = open_journal(db);
  if (!journal) return std::unexpected(journal.error());
  sql::Connection& conn = journal->connection.conn();
  // The immediate transaction takes the write lock before the checkpoint is read, so the check and
  // the updates see the same state.
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return cloud_fail(Io);
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  // If the checkpoint changed, nothing is applied and the batch remains pending.
  if (auto same = ensure_checkpoint_unchanged(conn, *(*held)->session, checkpoint); !same) return same;
  if (auto applied = apply_import_receipt(conn, op_id, results); !applied) return applied;
  if (!tx->commit()) return cloud_fail(Io);
  return {};
}

}  // namespace tw
