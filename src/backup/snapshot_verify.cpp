/*
 * Proves that a database pulled out of a backup archive can be trusted, and reads the two JSON
 * marker arrays kept in its settings table. verify_snapshot_database opens the scratch file and
 * checks its user version against the manifest. It then compares the file's schema rows with those
 * of an in-memory database migrated to the same version. Next it runs SQLite's integrity check
 * split across two connections, while check_rows validates request keys, cloud projections,
 * attachment seals, and the counts and digests the manifest names. Inner failures are rewrapped
 * through invalid_backup, except failures building the reference, which pass through unchanged.
 */
#include "backup/snapshot_verify.hpp"

#include <array>
#include <limits>
#include <optional>
#include <variant>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/backup_snapshot.hpp"
#include "core/client_request_id.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "db/connection.hpp"
#include "db/migrate.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

// The ORDER BY fixes row order, so two databases holding the same schema rows compare equal
// however their objects were created, because read_schema's vectors are compared element by
// element.
constexpr std::string_view kSchemaQuery = "SELECT type, name, sql FROM sqlite_schema ORDER BY type, name";

// An inner failure behind the archive prefix, by its display text.
AppError wrapped(const AppError& error) { return invalid_backup(error.display()); }
// A database failure behind the prefix with SQLite's own text.
AppError wrapped_database_text(const AppError& error) { return invalid_backup(error.text()); }

// The sql column is optional because SQLite stores NULL there for automatic indexes. The defaulted
// == matches a NULL only with another NULL, never with an empty string.
struct SchemaRow {
  std::string type;
  std::string name;
  std::optional<std::string> sql;
  bool operator==(const SchemaRow&) const = default;
};

// Errors come back unwrapped so that the caller decides on the prefix: the snapshot's read is
// wrapped, while the reference's is not.
Result<std::vector<SchemaRow>> read_schema(sql::Connection& conn) {
  auto select = conn.prepare(kSchemaQuery);
  if (!select) return fail(select.error());
  std::vector<SchemaRow> rows;
  for (;;) {
    auto row = select->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto type = select->get_text(0);
    if (!type) return fail(type.error());
    auto name = select->get_text(1);
    if (!name) return fail(name.error());
    // get_opt_text keeps a NULL sql apart from an empty text, which SchemaRow's comparison relies
    // on.
    auto text = select->get_opt_text(2);
    if (!text) return fail(text.error());
    rows.push_back({std::move(*type), std::move(*name), std::move(*text)});
  }
  return rows;
}

// The first row of an integrity pragma must be "ok".
Status expect_ok(sql::Connection& conn, std::string_view pragma) {
  auto integrity = conn.prepare(pragma);
  if (!integrity) return fail(wrapped_database_text(integrity.error()));
  auto row = integrity->step();
  if (!row) return fail(wrapped_database_text(row.error()));
  // A missing row, or a first column that is NULL or not text, counts as a failure rather than
  // being read as text. With integrity_check(1), a damaged database reports its first problem
  // instead of "ok".
  if (!*row || integrity->column_type(0) != SQLITE_TEXT || integrity->text(0) != "ok") {
    return fail(invalid_backup("SQLite integrity check failed"));
  }
  return {};
}

// "PRAGMA integrity_check" without the virtual tables' own checks, which a connection that knows none of their
// modules leaves out (their storage tables are ordinary tables and are checked), then the foreign keys.
Status check_structure(const fs::path& file) {
  // This runs on a connection of its own, separate from the snapshot connection used by
  // check_rows, so the two halves of the check can run at the same time.
  auto conn = open_snapshot_scratch(file);
  if (!conn) return fail(wrapped(conn.error()));
  // With nullptr, every registered module is dropped from this connection only, so the integrity
  // check finds no module to run the virtual tables' own checks with.
  if (sqlite3_drop_modules(conn->handle(), nullptr) != SQLITE_OK) return fail(wrapped_database_text(conn->error()));
  if (auto intact = expect_ok(*conn, "PRAGMA integrity_check(1)"); !intact) return intact;
  auto foreign_keys = conn->prepare("PRAGMA foreign_key_check");
  if (!foreign_keys) return fail(wrapped_database_text(foreign_keys.error()));
  // foreign_key_check yields one row per violating row, so any row at all fails the whole check
  // without naming the table.
  auto dangling = sql::query_yields_row(*foreign_keys);
  if (!dangling) return fail(wrapped_database_text(dangling.error()));
  if (*dangling) return fail(invalid_backup("SQLite integrity check failed"));
  return {};
}

// The virtual tables' own checks (a full-text index against its rows), each by "PRAGMA integrity_check" named
// to the table alone. The names come from a schema already proven equal to the reference.
Status check_virtual_tables(const fs::path& file) {
  auto conn = open_snapshot_scratch(file);
  if (!conn) return fail(wrapped(conn.error()));
  auto select = conn->prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL %'");
  if (!select) return fail(wrapped_database_text(select.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = select->step();
    if (!row) return fail(wrapped_database_text(row.error()));
    if (!*row) break;
    auto name = select->get_text(0);
    if (!name) return fail(wrapped(name.error()));
    names.push_back(std::move(*name));
  }
  for (const std::string& name : names) {
    std::string quoted = "\"";
    // Double quotes are doubled to form a quoted identifier; for example, a"b becomes "a""b" once
    // the closing quote is added with the parenthesis below.
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    if (auto intact = expect_ok(*conn, "PRAGMA integrity_check(" + quoted + "\")"); !intact) return intact;
  }
  return {};
}

// `check_virtual_tables` on a thread of its own (inline when none can be started): the full-text index's check
// is most of the whole check's time, and the structural check needs none of it.
class VirtualTableCheck {
 public:
  // The lambda copies the path because the constructor's reference need not outlive the thread.
  // std::thread throws system_error when no thread can start; in that case, the check runs here so
  // that finish still has a result.
  explicit VirtualTableCheck(const fs::path& file) {
    try {
      // result_ is written only by this thread and read only after the join in finish, so the two
      // never touch it at once.
      thread_ = std::thread([this, file] { result_ = check_virtual_tables(file); });
    } catch (const std::system_error&) {
      result_ = check_virtual_tables(file);
    }
  }
  VirtualTableCheck(const VirtualTableCheck&) = delete;
  VirtualTableCheck& operator=(const VirtualTableCheck&) = delete;
  // Joining here means an early return from the caller never destroys a joinable std::thread,
  // which would call std::terminate.
  ~VirtualTableCheck() { (void)finish(); }

  Status finish() {
    // After the first join, joinable is false, so later calls, including the destructor's, just
    // return the stored result.
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Status result_;
  std::thread thread_;
};

// Every non-NULL key must pass validate_client_request_id. The first failure is returned as it
// stands and gets its archive prefix from check_rows.
Status check_attachment_request_keys(sql::Connection& conn) {
  auto select = conn.prepare("SELECT client_request_id FROM attachments WHERE client_request_id IS NOT NULL");
  if (!select) return fail(select.error());
  for (;;) {
    auto row = select->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    auto key = select->get_text(0);
    if (!key) return fail(key.error());
    if (auto valid = validate_client_request_id(*key); !valid) return valid;
  }
}

Status check_contents(sql::Connection& conn, const BackupManifest& manifest) {
  auto contents = snapshot_contents(conn);
  if (!contents) {
    const AppError& error = contents.error();
    // An error that already carries the invalid-backup prefix passes through, so it is not given
    // the prefix a second time.
    if (error.kind() == ErrorKind::InvalidInput && error.text().starts_with("invalid backup: ")) return fail(error);
    return fail(wrapped(error));
  }
  // Both counts must match exactly. Together with the lookup below, every attachment the manifest
  // lists must also exist with equal size and digest.
  if (contents->entry_count != manifest.entry_count || contents->attachments.size() != manifest.attachment_count) {
    return fail(invalid_backup("database counts differ from manifest"));
  }
  for (const BackupFile& file : manifest.files) {
    if (!file.path.starts_with(kAttachmentMemberPrefix)) continue;
    // The member name after the attachment prefix is the key into the snapshot's attachment map.
    const auto found = contents->attachments.find(file.path.substr(kAttachmentMemberPrefix.size()));
    if (found == contents->attachments.end() || found->second.size_bytes != file.size_bytes ||
        found->second.sha256 != file.sha256) {
      return fail(invalid_backup("database attachment metadata differs from manifest"));
    }
  }
  return {};
}

// ---- the marker records ----

// Exactly these keys, no other; the values are read by the callers.
bool has_exact_keys(const Json& value, std::span<const std::string_view> keys) {
  // Equal size plus every listed key being present means exactly these keys, given that the array
  // has no repeats. For example, a tombstone with a ninth key fails on size alone.
  if (!value.is_object() || value.size() != keys.size()) return false;
  for (auto key : keys) {
    if (!value.contains(std::string(key))) return false;
  }
  return true;
}

std::optional<std::string> text_field(const Json& record, std::string_view key) {
  // at() is only reached after has_exact_keys has proven the key exists.
  const Json& value = record.at(std::string(key));
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::int64_t> integer_field(const Json& record, std::string_view key) {
  const Json& value = record.at(std::string(key));
  // The unsigned case is tested first because the library also reports it as an integer. A value
  // above INT64_MAX, such as 2^63, is refused rather than wrapped to a negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> bool_field(const Json& record, std::string_view key) {
  const Json& value = record.at(std::string(key));
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

// Both projection kinds list "type" because the record carries its own tag; seal records have
// none.
constexpr std::array<std::string_view, 8> kTombstoneKeys = {"type",     "localId",  "remoteId",      "kind",
                                                            "deletedAt", "purgedAt", "androidMirror", "withheld"};
constexpr std::array<std::string_view, 7> kWithheldKeys = {"type",        "localId",  "remoteId", "remoteRevision",
                                                           "syncVersion", "unlockAt", "dirty"};
constexpr std::array<std::string_view, 5> kSealKeys = {"entryId", "remoteId", "revision", "unlockAt", "locked"};

// A record of unknown type yields nullopt, which the importer reports as invalid markers. Every
// field's JSON type is checked, so a string where a number belongs is refused.
std::optional<Projection> read_projection(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto type = record.find("type");
  if (type == record.end() || !type->is_string()) return std::nullopt;
  if (*type == "tombstone") {
    if (!has_exact_keys(record, kTombstoneKeys)) return std::nullopt;
    auto local_id = text_field(record, "localId");
    auto remote_id = text_field(record, "remoteId");
    auto kind = text_field(record, "kind");
    auto deleted_at = integer_field(record, "deletedAt");
    auto purged_at = integer_field(record, "purgedAt");
    auto android_mirror = bool_field(record, "androidMirror");
    auto withheld = bool_field(record, "withheld");
    if (!local_id || !remote_id || !kind || !deleted_at || !purged_at || !android_mirror || !withheld) {
      return std::nullopt;
    }
    return TombstoneProjection{std::move(*local_id), std::move(*remote_id), std::move(*kind), *deleted_at,
                               *purged_at,           *android_mirror,       *withheld};
  }
  if (*type == "withheldLetter") {
    if (!has_exact_keys(record, kWithheldKeys)) return std::nullopt;
    auto local_id = text_field(record, "localId");
    auto remote_id = text_field(record, "remoteId");
    auto revision = integer_field(record, "remoteRevision");
    auto sync_version = text_field(record, "syncVersion");
    auto unlock_at = integer_field(record, "unlockAt");
    auto dirty = bool_field(record, "dirty");
    if (!local_id || !remote_id || !revision || !sync_version || !unlock_at || !dirty) return std::nullopt;
    return WithheldLetterProjection{std::move(*local_id), std::move(*remote_id), *revision,
                                    std::move(*sync_version), *unlock_at, *dirty};
  }
  return std::nullopt;
}

std::optional<AttachmentSeal> read_seal(const Json& record) {
  // No is_object test is needed here, because has_exact_keys returns false for anything but an
  // object.
  if (!has_exact_keys(record, kSealKeys)) return std::nullopt;
  auto entry_id = text_field(record, "entryId");
  auto remote_id = text_field(record, "remoteId");
  auto revision = integer_field(record, "revision");
  auto unlock_at = integer_field(record, "unlockAt");
  auto locked = bool_field(record, "locked");
  if (!entry_id || !remote_id || !revision || !unlock_at || !locked) return std::nullopt;
  return AttachmentSeal{std::move(*entry_id), std::move(*remote_id), *revision, *unlock_at, *locked};
}

// The marker's value as a JSON array, or none when the key is absent. A value that is no JSON array is the
// marker's own fault (`bad_markers`).
Result<std::optional<Json>> read_marker_array(sql::Connection& conn, std::string_view key,
                                              std::string_view bad_markers) {
  auto select = sql::query(conn, "SELECT value FROM settings WHERE key = ?1", key);
  if (!select) return fail(select.error());
  auto row = select->step();
  if (!row) return fail(row.error());
  // An absent key is an empty result rather than an error, so the importers return an empty list.
  if (!*row) return std::optional<Json>{};
  auto text = select->get_text(0);
  if (!text) return fail(text.error());
  auto parsed = parse_json(*text);
  // A parse failure and a valid non-array both become the same invalid_input, and the parser's own
  // message is dropped.
  if (!parsed || !parsed->is_array()) return fail(invalid_input(bad_markers));
  return std::optional<Json>(std::move(*parsed));
}

// Binds the single parameter ?1 and reports whether the first step produced a row.
Result<bool> yields_row(sql::Connection& conn, std::string_view sql, std::string_view a) {
  auto select = sql::query(conn, sql, a);
  if (!select) return fail(select.error());
  return select->step();
}

Status check_tombstone(sql::Connection& conn, const TombstoneProjection& tombstone) {
  const AppError mismatch = invalid_input("portable tombstone does not match the archived entry");
  // A purge earlier than the deletion fails before any query runs.
  if (tombstone.purged_at < tombstone.deleted_at) return fail(mismatch);
  auto known_kind = yields_row(conn, "SELECT 1 FROM entry_kinds WHERE kind = ?1", tombstone.kind);
  if (!known_kind) return fail(known_kind.error());
  if (!*known_kind) return fail(mismatch);
  // IS NOT treats NULL as a value, so a live entry, whose deleted_at is NULL, counts as different.
  // If no entry has this id at all, there is no row and the check passes.
  auto other = sql::query(conn, "SELECT 1 FROM entries WHERE id = ?1 AND (kind <> ?2 OR deleted_at IS NOT ?3)",
                          tombstone.local_id, tombstone.kind, tombstone.deleted_at);
  if (!other) return fail(other.error());
  auto differs = other->step();
  if (!differs) return fail(differs.error());
  if (*differs) return fail(mismatch);
  if (tombstone.withheld) {
    // For a withheld tombstone, any unlock time is accepted, because nullopt leaves ?2
    // unconstrained in the placeholder query.
    auto placeholder = is_placeholder_sealed_letter(conn, tombstone.local_id, std::nullopt);
    if (!placeholder) return fail(placeholder.error());
    if (!*placeholder) return fail(mismatch);
  }
  return {};
}

Status check_withheld_letter(sql::Connection& conn, const WithheldLetterProjection& letter) {
  const AppError mismatch = invalid_input("portable withheld letter does not match the archived entry");
  // Both field checks run before the query, so a malformed letter never reaches the database.
  if (letter.remote_revision <= 0 || !is_canonical_uuid(letter.sync_version)) return fail(mismatch);
  auto placeholder = is_placeholder_sealed_letter(conn, letter.local_id, letter.unlock_at);
  if (!placeholder) return fail(placeholder.error());
  if (!*placeholder) return fail(mismatch);
  return {};
}

}  // namespace

Result<bool> is_placeholder_sealed_letter(sql::Connection& conn, std::string_view id,
                                          std::optional<std::int64_t> unlock_at) {
  // A row exists only for a sealed letter with an unlock time, an empty plain body, meta "{}", and
  // no tags or attachments. When ?2 is NULL, any unlock time matches.
  auto select = sql::query(conn,
                           "SELECT 1 FROM entries e WHERE e.id = ?1 AND e.kind = 'letter' AND e.status = 'sealed' "
                           "AND e.unlock_at IS NOT NULL AND (?2 IS NULL OR e.unlock_at = ?2) "
                           "AND e.body = '' AND e.body_text = '' AND e.body_format = 'plain' AND e.meta = '{}' "
                           "AND NOT EXISTS (SELECT 1 FROM entry_tags t WHERE t.entry_id = e.id) "
                           "AND NOT EXISTS (SELECT 1 FROM attachments a WHERE a.entry_id = e.id)",
                           id, unlock_at);
  if (!select) return fail(select.error());
  return select->step();
}

// Every record is parsed before any is validated, and the first failure ends the import with no
// partial list.
Result<std::vector<Projection>> import_portable_projections(sql::Connection& conn) {
  auto markers = read_marker_array(conn, kCloudProjectionKey, "invalid portable cloud markers");
  if (!markers) return fail(markers.error());
  std::vector<Projection> projections;
  if (!*markers) return projections;
  for (const Json& record : **markers) {
    auto projection = read_projection(record);
    if (!projection) return fail(invalid_input("invalid portable cloud markers"));
    projections.push_back(std::move(*projection));
  }

  std::set<std::string> local_ids;
  std::set<std::string> remote_ids;
  for (const Projection& projection : projections) {
    // The visitor returns references to whichever alternative holds them, so no strings are
    // copied.
    const auto& [local_id, remote_id] = std::visit(
        [](const auto& p) { return std::pair<const std::string&, const std::string&>(p.local_id, p.remote_id); },
        projection);
    // The local and remote id sets span both kinds, so a tombstone and a withheld letter cannot
    // share an id. Because of short-circuiting, a bad remote id fails before it is inserted into
    // either set.
    if (!is_canonical_uuid(remote_id) || !local_ids.insert(local_id).second || !remote_ids.insert(remote_id).second) {
      return fail(invalid_input("invalid portable cloud identity"));
    }
    const Status checked = std::holds_alternative<WithheldLetterProjection>(projection)
                               ? check_withheld_letter(conn, std::get<WithheldLetterProjection>(projection))
                               : check_tombstone(conn, std::get<TombstoneProjection>(projection));
    if (!checked) return fail(checked.error());
  }
  return projections;
}

Result<std::vector<AttachmentSeal>> import_portable_seals(sql::Connection& conn) {
  auto markers = read_marker_array(conn, kAttachmentSealsKey, "invalid attachment seal markers");
  if (!markers) return fail(markers.error());
  std::vector<AttachmentSeal> seals;
  if (!*markers) return seals;
  for (const Json& record : **markers) {
    auto seal = read_seal(record);
    if (!seal) return fail(invalid_input("invalid attachment seal markers"));
    seals.push_back(std::move(*seal));
  }

  std::set<std::string> entry_ids;
  std::set<std::string> remote_ids;
  for (const AttachmentSeal& seal : seals) {
    const AppError bad_identity = invalid_input("invalid attachment seal identity");
    // The first repeat fails; for example, two seals with the same entryId stop at the second.
    if (seal.revision <= 0 || !is_canonical_uuid(seal.remote_id) || !entry_ids.insert(seal.entry_id).second ||
        !remote_ids.insert(seal.remote_id).second) {
      return fail(bad_identity);
    }
    // The entry only has to be a letter; it need not be sealed or a placeholder.
    auto letter = yields_row(conn, "SELECT 1 FROM entries WHERE id = ?1 AND kind = 'letter'", seal.entry_id);
    if (!letter) return fail(letter.error());
    if (!*letter) return fail(bad_identity);
  }
  return seals;
}

namespace {

// The checks after SQLite's integrity check, in their order.
Status check_rows(sql::Connection& snapshot, std::int64_t version, const BackupManifest& manifest) {
  // Versions above kPortableSchemaVersion were refused earlier, so this runs only for snapshots at
  // exactly that version.
  if (version == kPortableSchemaVersion) {
    if (auto keys = check_attachment_request_keys(snapshot); !keys) return fail(wrapped(keys.error()));
  }
  // Projections and seals are parsed only to validate them; the parsed lists are discarded.
  if (auto projections = import_portable_projections(snapshot); !projections) {
    return fail(wrapped(projections.error()));
  }
  if (auto seals = import_portable_seals(snapshot); !seals) return fail(wrapped(seals.error()));
  return check_contents(snapshot, manifest);
}

}  // namespace

Status verify_snapshot_database(const fs::path& folder, const BackupManifest& manifest) {
  // Read-write, because SQLite's integrity check skips CHECK constraints on a read-only connection: rows that
  // break the schema (a status or mood out of range, settings that are not JSON) would pass and later make
  // entries that can never be edited. The folder is the reader's private scratch copy; nothing is written.
  auto snapshot = open_snapshot_scratch(folder / kDatabaseFileName);
  if (!snapshot) return fail(wrapped(snapshot.error()));
  auto version = read_user_version(*snapshot);
  if (!version) return fail(wrapped(version.error()));
  // A newer schema is reported as a CONFLICT rather than an invalid backup, with its own message.
  if (*version > kPortableSchemaVersion) {
    return fail(AppError::conflict("backup database schema requires a newer version of Tarnwick"));
  }
  if (*version != manifest.schema_version) return fail(invalid_backup("database schema version differs from manifest"));

  // The reference: an empty database that the same scripts brought to the same version.
  auto reference = sql::Connection::open_in_memory();
  if (!reference) return fail(reference.error());
  // The reference is migrated to the snapshot's version, not the newest one, so an older backup is
  // compared against its own schema.
  if (auto migrated = run_migrations(*reference, *version); !migrated) return fail(migrated.error());
  auto actual_schema = read_schema(*snapshot);
  if (!actual_schema) return fail(wrapped(actual_schema.error()));
  auto reference_schema = read_schema(*reference);
  if (!reference_schema) return fail(reference_schema.error());
  // The schema must match before the integrity checks run, so the virtual table names used later
  // come from a schema equal to the reference.
  if (*actual_schema != *reference_schema) return fail(invalid_backup("database has an unexpected schema"));

  // SQLite's integrity check in two halves at once; the checks after it run meanwhile, their faults reported
  // only when both halves passed.
  const fs::path file = folder / kDatabaseFileName;
  VirtualTableCheck virtual_tables(file);
  // If this returns early, virtual_tables' destructor joins the thread before the function exits.
  if (auto intact = check_structure(file); !intact) return intact;
  Status rest = check_rows(*snapshot, *version, manifest);
  // A virtual-table failure takes precedence over a fault from check_rows, which is returned only
  // when both halves passed.
  if (auto intact = virtual_tables.finish(); !intact) return intact;
  return rest;
}

}  // namespace tw
