/*
 * Runs the three conflict commands (list, detail and resolve) through one helper,
 * in_conflict_scope. The helper checks the stored configuration and failure state, opens the
 * journal, begins a transaction, requires a session and loads the checkpoint. It then hands a
 * ConflictScope and the transaction to a per-command body. List and detail only read and
 * serialize. A resolution first looks for an earlier record under the same conflict id. Otherwise
 * resolve picks one of three paths: an entry the cloud never held, another page of the same day,
 * or the general path that takes the cloud version and may save or reapply the local draft. After
 * the scope returns, the command announces any seal epoch move, builds the status, kicks a sync
 * and replies.
 */
#include "cloud/conflicts/conflict_commands.hpp"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud/apply/letter_seals.hpp"
#include "cloud/apply/remote_revisions.hpp"
#include "cloud/conflicts/cloud_version.hpp"
#include "cloud/conflicts/conflict_drafts.hpp"
#include "cloud/conflicts/conflict_views.hpp"
#include "cloud/import/import_items.hpp"
#include "cloud/session/checkpoint.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/wire/stored_json.hpp"
#include "journal/outbox.hpp"
#include "runtime/app.hpp"

namespace tw {
namespace {

using enum CloudErrorCode;

// Removes this entry's conflicts against the same cloud record. A row matches by its stored
// remote_id, or by its projection's id (remote_id when the projection has no id) equal to the
// cloud id. The third branch catches the unsent form, whose remote_id is the local id and whose
// projection is JSON null. Example: local "a", remote_id "r1", cloud id "r2" removes rows of "a"
// with remote_id "r1" or projection id "r2".
constexpr std::string_view kCloseConflict =
    "DELETE FROM cloud_conflicts WHERE local_id = ?1 AND\n"
    "                 (remote_id = ?2 OR coalesce(json_extract(remote_projection, '$.id'), remote_id) = ?3\n"
    "                    OR (remote_id = ?1 AND remote_projection = 'null'))";

// Has no WHERE on the checkpoint itself, so every checkpoint row is flagged, but only while some
// PARENT_DEPENDENCY conflict names ?1 as its parentId; with no such conflict nothing changes.
constexpr std::string_view kWakeWaitingChildren =
    "UPDATE cloud_checkpoint SET push_needs_pull = 1 WHERE EXISTS (\n"
    "                SELECT 1 FROM cloud_conflicts WHERE code = 'PARENT_DEPENDENCY'\n"
    "                  AND json_extract(remote_projection, '$.parentId') = ?1)";

// The answer carries a false flag and the serialized error as JSON text.
Answer reject_cloud(const CloudError& error) { return Answer{false, json_text(serialize_cloud_error(error))}; }

// Inside the open transaction: what the commands need of the session and the clock.
struct ConflictScope {
  // Borrowed from the journal opened inside in_conflict_scope; it is valid only while the body
  // runs.
  sql::Connection& conn;
  std::filesystem::path attachments_dir;
  // Taken from the guard once, so every step of one command sees the same time.
  std::int64_t now = 0;
  // Read from the checkpoint; the list and the local-side loads use it together with now.
  std::int64_t server_offset_ms = 0;
};

// The body receives the transaction too, so the resolution paths can commit it themselves; the
// read-only bodies ignore it.
template <class T>
using ScopeBody = std::function<CloudResult<T>(ConflictScope&, sql::Transaction&)>;

// The road the three commands share: the stored errors, the journal in lock order, one transaction, the
// session and the checkpoint. The transaction is rolled back unless the body committed it; the connection and
// the storage lock go before the answer.
template <class T>
CloudResult<T> in_conflict_scope(CloudGuard& guard, sql::TxKind kind, const ScopeBody<T>& body) {
  // The checks run cheapest first, and each returns before the journal is opened.
  if (!guard.cloud().config()) return cloud_fail(guard.cloud().config().error());
  if (const auto* failure = guard.state().failure()) return cloud_fail(failure->error);
  if (guard.app() == nullptr || !guard.app()->has_db()) return cloud_fail(Io);
  auto journal = open_journal(guard.app()->db());
  if (!journal) return std::unexpected(journal.error());
  sql::Connection& conn = journal->connection.conn();
  // Deferred for the list and detail, Immediate for the resolution, so a resolution holds the
  // write lock from its first statement.
  auto tx = sql::Transaction::begin(conn, kind);
  if (!tx) return cloud_fail(Io);
  const Session* session = guard.state().session();
  // Checked only after the transaction began, so a signed-out call still passes through the
  // storage lock order.
  if (session == nullptr) return cloud_fail(SignInRequired);
  auto checkpoint = load_checkpoint(conn, *session);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  ConflictScope scope{conn, journal->connection.attachments_dir(), guard.now(), checkpoint->server_offset_ms};
  // The journal and transaction are locals here, so the body must finish all its work before this
  // call returns.
  return body(scope, *tx);
}

// Every alternative of wire::Record has an id member. The reference points into the record, so the
// record must outlive it.
const std::string& record_id(const wire::Record& record) {
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, record);
}

// The entry the caller should open and whether the seal epoch moved. UseCloud leaves the editor
// empty. The general EditOnCloudBase path and the unsent SaveAsNew give the local id. The general
// SaveAsNew gives the new entry's id.
struct Resolved {
  std::optional<std::string> editor_entry_id;
  bool epoch_moved = false;
};

// An earlier resolution of this very conflict id.
CloudResult<std::optional<Resolved>> replayed(sql::Connection& conn, std::string_view conflict_id,
                                              ConflictAction action) {
  // At most one row is read; the first row decides.
  auto stmt = sql::query(conn, "SELECT action, editor_entry_id FROM cloud_conflict_resolutions WHERE conflict_id = ?1",
                         conflict_id);
  if (!stmt) return cloud_fail(Io);
  auto row = stmt->step();
  if (!row) return cloud_fail(Io);
  // No earlier row: an empty optional, and the caller goes on to resolve.
  if (!*row) return std::optional<Resolved>{};
  auto stored = stmt->get_text(0);
  auto editor = stmt->get_opt_text(1);
  if (!stored || !editor) return cloud_fail(Io);
  // The same id settled by another action is a Conflict, which resolution_error turns into the
  // refresh message. Example: saved earlier as saveAsNew and now sent as useCloud.
  if (*stored != conflict_action_name(action)) return cloud_fail(Conflict);
  // A matching replay returns the stored editor id with epoch_moved false, so no epoch move is
  // announced twice.
  return std::optional<Resolved>(Resolved{std::move(*editor), false});
}

// What the draft actions read before the entry takes the cloud version.
struct DraftInputs {
  // The local plan steps, read before the cloud version replaces them.
  std::vector<PlanStep> steps;
  // The entry's pending outbox actions; they later decide which fields and steps the reapplied
  // draft may touch.
  std::vector<Json> queued;
};

CloudResult<DraftInputs> read_draft_inputs(sql::Connection& conn, std::string_view local_id) {
  auto steps = load_plan_steps(conn, local_id);
  // Plan step loading fails with an AppError, so it is mapped; the pending actions already fail
  // with a cloud error.
  if (!steps) return cloud_fail(cloud_error_from_app_error(steps.error()));
  auto queued = pending_actions_of_entry(conn, local_id);
  if (!queued) return std::unexpected(queued.error());
  return DraftInputs{std::move(*steps), std::move(*queued)};
}

CloudStatusResult close_conflict(sql::Connection& conn, const LoadedConflict& loaded, ConflictAction action,
                                 const std::optional<std::string>& editor) {
  const SyncConflict& row = loaded.conflict;
  const std::string& cloud_id = record_id(*loaded.cloud_record);
  // Three statements in order: close the matching conflicts, record the resolution for replays,
  // wake children whose parent is the cloud id. The first failure returns Io and leaves the
  // transaction uncommitted, so none of the three remains.
  if (!sql::execute(conn, kCloseConflict, row.local_id, row.remote_id, cloud_id) ||
      !sql::execute(conn,
                    "INSERT INTO cloud_conflict_resolutions(conflict_id, action, editor_entry_id) VALUES (?1, ?2, ?3)",
                    row.conflict_id, conflict_action_name(action), editor) ||
      !sql::execute(conn, kWakeWaitingChildren, cloud_id)) {
    return cloud_fail(Io);
  }
  return {};
}

// Every conflict of an entry the cloud never held goes with it, and children waiting for it are woken.
constexpr std::string_view kCloseUnsentConflicts =
    "DELETE FROM cloud_conflicts WHERE local_id = ?1 AND (remote_projection = 'null' OR conflict_id = ?2)";

// A conflict about an entry the cloud never held: kept, it is sent again as a new creation; the cloud's
// version of it is none, so taking that removes it here.
CloudResult<Resolved> settle_unsent(ConflictScope& scope, sql::Transaction& tx, const LoadedConflict& loaded,
                                    ConflictAction action, const Clock& clock) {
  sql::Connection& conn = scope.conn;
  // An entry the cloud never held has no cloud version to edit on.
  if (action == ConflictAction::EditOnCloudBase) return cloud_fail(Conflict);
  if (auto allowed = check_unsent_entry_conflict(conn, loaded); !allowed) return std::unexpected(allowed.error());
  // Saving an unsent entry as new means sending it again, so it must be resendable.
  if (action == ConflictAction::SaveAsNew && !unsent_entry_can_be_resent(loaded)) return cloud_fail(Conflict);
  const std::string& local_id = loaded.conflict.local_id;
  // Started before any write; its commit at the end both commits the transaction and reports
  // whether the seal epoch moved.
  auto watch = SealEpochWatch::start(conn);
  if (!watch) return std::unexpected(watch.error());
  std::optional<std::string> editor;
  if (action == ConflictAction::SaveAsNew) {
    // Resending the entry as created keeps the same id, which is why the editor is the local id.
    if (auto queued = resend_entry_as_created(conn, clock, *loaded.local_entry, scope.now); !queued) {
      return std::unexpected(queued.error());
    }
    editor = local_id;
  } else {
    // UseCloud here means nothing: the queued rows, the tag operation holds and the import item
    // go.
    if (!drop_entry_outbox_rows(conn, local_id) || !release_entry_from_unsent_tag_ops(conn, local_id)) {
      return cloud_fail(Io);
    }
    if (auto dropped = drop_import_item(conn, local_id); !dropped) return std::unexpected(dropped.error());
    // The local entry may already be absent; then only its queued rows and import item were
    // removed.
    if (loaded.local_entry) {
      if (auto gone = discard_unsent_entry(conn, *loaded.local_entry, scope.now); !gone) {
        return std::unexpected(gone.error());
      }
    }
  }
  // Children are woken by the local id, the only id the cloud could not yet have replaced.
  if (!sql::execute(conn, kCloseUnsentConflicts, local_id, loaded.conflict.conflict_id) ||
      !sql::execute(conn,
                    "INSERT INTO cloud_conflict_resolutions(conflict_id, action, editor_entry_id) VALUES (?1, ?2, ?3)",
                    loaded.conflict.conflict_id, conflict_action_name(action), editor) ||
      !sql::execute(conn, kWakeWaitingChildren, local_id)) {
    return cloud_fail(Io);
  }
  auto moved = watch->commit(conn, tx);
  if (!moved) return std::unexpected(moved.error());
  return Resolved{std::move(editor), *moved};
}

// A page whose day the cloud holds under another live page gives the day to it: its queued changes go, and a full
// snapshot brings its own cloud record and the other page.
CloudResult<Resolved> settle_other_page(ConflictScope& scope, sql::Transaction& tx, const LoadedConflict& loaded,
                                        ConflictAction action) {
  sql::Connection& conn = scope.conn;
  // Only taking the cloud's page is allowed here.
  if (action != ConflictAction::UseCloud) return cloud_fail(Conflict);
  if (auto allowed = check_other_page_of_the_day(conn, loaded); !allowed) return std::unexpected(allowed.error());
  const std::string& local_id = loaded.conflict.local_id;
  if (!drop_entry_outbox_rows(conn, local_id) || !release_entry_from_unsent_tag_ops(conn, local_id)) {
    return cloud_fail(Io);
  }
  // Run after the queued rows are gone, so the entry's dirty state reflects that nothing is left
  // to send.
  if (auto clean = recompute_dirty(conn, local_id); !clean) return std::unexpected(clean.error());
  // Only this conflict row is removed, unlike kCloseConflict.
  if (!sql::execute(conn, "DELETE FROM cloud_conflicts WHERE conflict_id = ?1", loaded.conflict.conflict_id) ||
      !sql::execute(conn,
                    "INSERT INTO cloud_conflict_resolutions(conflict_id, action, editor_entry_id) VALUES (?1, ?2, ?3)",
                    loaded.conflict.conflict_id, conflict_action_name(action), std::optional<std::string>{})) {
    return cloud_fail(Io);
  }
  // Makes the next sync pull before it pushes.
  if (auto asked = set_push_needs_pull(conn); !asked) return std::unexpected(asked.error());
  // Committed directly rather than through a SealEpochWatch, so epoch_moved is always false on
  // this path.
  if (!tx.commit()) return cloud_fail(Io);
  return Resolved{std::nullopt, false};
}

// The resolution of a conflict not resolved before.
CloudResult<Resolved> resolve(ConflictScope& scope, sql::Transaction& tx, std::string_view conflict_id,
                              ConflictAction action, const Clock& clock) {
  sql::Connection& conn = scope.conn;
  // A missing id fails here with the loader's error.
  auto row = load_conflict_by_id(conn, conflict_id);
  if (!row) return std::unexpected(row.error());
  auto loaded = load_conflict_local_side(conn, std::move(*row), scope.now, scope.server_offset_ms);
  if (!loaded) return std::unexpected(loaded.error());
  auto unsent = is_unsent_entry_conflict(conn, *loaded);
  if (!unsent) return std::unexpected(unsent.error());
  // The unsent check runs before the other-page check, so an unsent entry never reaches the
  // other-page path.
  if (*unsent) return settle_unsent(scope, tx, *loaded, action, clock);
  auto other_page = is_other_page_of_the_day_conflict(conn, *loaded);
  if (!other_page) return std::unexpected(other_page.error());
  if (*other_page) return settle_other_page(scope, tx, *loaded, action);
  // The base returned here is moved into take_cloud_version below.
  auto base = conflict_still_resolvable(conn, *loaded);
  if (!base) return std::unexpected(base.error());
  if (auto allowed = check_conflict_action(conn, *loaded, action, scope.now); !allowed) {
    return std::unexpected(allowed.error());
  }
  // The general path needs a cloud record to take.
  if (!loaded->cloud_record) return cloud_fail(Conflict);
  auto watch = SealEpochWatch::start(conn);
  if (!watch) return std::unexpected(watch.error());
  const std::string& local_id = loaded->conflict.local_id;

  // Holds the paths of attachment files copied for SaveAsNew until they are disarmed.
  CopiedFiles copied;
  std::optional<std::string> editor;
  // The new entry and its attachment copies are made before the cloud version overwrites the local
  // entry they are copied from.
  if (action == ConflictAction::SaveAsNew) {
    if (!loaded->local_entry) return cloud_fail(Conflict);
    auto created = save_draft_as_new_entry(conn, clock, *loaded->local_entry, scope.now);
    if (!created) return cloud_fail(cloud_error_from_app_error(created.error()));
    editor = *created;
    if (auto done = copy_attachments_to_entry(copied, conn, clock, scope.attachments_dir, local_id, *editor,
                                              scope.now);
        !done) {
      return std::unexpected(done.error());
    }
  }
  DraftInputs inputs;
  const bool editing = action == ConflictAction::EditOnCloudBase;
  // The draft inputs must be read before take_cloud_version replaces the entry's steps and drops
  // its queued rows.
  if (editing) {
    auto read = read_draft_inputs(conn, local_id);
    if (!read) return std::unexpected(read.error());
    inputs = std::move(*read);
  }
  // Queued rows and the import item go first, so the taken cloud version is not pushed back as a
  // local edit.
  if (!drop_entry_outbox_rows(conn, local_id)) return cloud_fail(Io);
  if (auto dropped = drop_import_item(conn, local_id); !dropped) return std::unexpected(dropped.error());
  if (auto taken = take_cloud_version(conn, *loaded->cloud_record, local_id, loaded->local_entry, std::move(*base),
                                      editing, scope.now);
      !taken) {
    return std::unexpected(taken.error());
  }
  if (editing) {
    // EditOnCloudBase needs the local projection to reapply; without it the whole transaction is
    // abandoned.
    if (!loaded->local_projection) return cloud_fail(Conflict);
    if (auto again = reapply_local_draft(conn, clock, *loaded->local_projection, inputs.steps, inputs.queued,
                                         local_id, scope.now);
        !again) {
      return std::unexpected(again.error());
    }
    editor = local_id;
  }
  // Last, so that a draft queued again above still counts the entry as held by the tag operation and takes its
  // token only when it goes up, after the operation the next snapshot may take the entry back into.
  if (!release_entry_from_unsent_tag_ops(conn, local_id)) return cloud_fail(Io);
  // Closing runs after the entry changes, so a failure here still rolls them all back.
  if (auto closed = close_conflict(conn, *loaded, action, editor); !closed) return std::unexpected(closed.error());
  auto moved = watch->commit(conn, tx);
  if (!moved) return std::unexpected(moved.error());
  // Only a committed resolution keeps the copies; a failed COMMIT removes them with the guard.
  copied.disarm_copied_files();
  return Resolved{std::move(editor), *moved};
}

// Every CONFLICT of the resolution tells the person to refresh.
CloudError resolution_error(CloudError error) {
  // Other codes pass through unchanged.
  if (error.code == Conflict) error.message = kConflictChangedMessage;
  return error;
}

}  // namespace

// Reads in a deferred transaction that is never committed.
Answer cloud_list_conflicts_command(App& app, const Args&) {
  CloudGuard guard(app.cloud(), &app);
  auto listed = in_conflict_scope<OrderedJson>(
      guard, sql::TxKind::Deferred, [](ConflictScope& scope, sql::Transaction&) -> CloudResult<OrderedJson> {
        auto summaries = list_conflicts(scope.conn, scope.now, scope.server_offset_ms);
        if (!summaries) return std::unexpected(summaries.error());
        OrderedJson out = OrderedJson::array();
        // Summaries keep the order list_conflicts returns.
        for (const ConflictSummary& summary : *summaries) out.push_back(serialize_conflict_summary(summary));
        return out;
      });
  if (!listed) return reject_cloud(listed.error());
  return resolve_json(*listed);
}

Answer cloud_conflict_detail_command(App& app, const Args& args) {
  // The id is read before the guard is taken.
  const std::string conflict_id = args.text(0);
  CloudGuard guard(app.cloud(), &app);
  auto detail = in_conflict_scope<OrderedJson>(
      guard, sql::TxKind::Deferred, [&](ConflictScope& scope, sql::Transaction&) -> CloudResult<OrderedJson> {
        auto row = load_conflict_by_id(scope.conn, conflict_id);
        if (!row) return std::unexpected(row.error());
        auto loaded = load_conflict_local_side(scope.conn, std::move(*row), scope.now, scope.server_offset_ms);
        if (!loaded) return std::unexpected(loaded.error());
        auto built = build_conflict_detail(scope.conn, *loaded, scope.now);
        if (!built) return std::unexpected(built.error());
        return serialize_conflict_detail(*built);
      });
  if (!detail) return reject_cloud(detail.error());
  return resolve_json(*detail);
}

Answer cloud_resolve_conflict_command(App& app, const Args& args, const KickSync& kick_sync) {
  // An unreadable action is rejected as text before the cloud lock or the journal is touched.
  const auto action = deserialize_conflict_action(args[1]);
  if (!action) {
    return reject_text("invalid args `action` for command `cloud_resolve_conflict`: " + action.error());
  }
  const std::string conflict_id = args.text(0);
  CloudGuard guard(app.cloud(), &app);
  auto resolved = in_conflict_scope<Resolved>(
      guard, sql::TxKind::Immediate, [&](ConflictScope& scope, sql::Transaction& tx) -> CloudResult<Resolved> {
        auto earlier = replayed(scope.conn, conflict_id, *action);
        if (!earlier) return std::unexpected(earlier.error());
        // A replay answers without running resolve.
        if (*earlier) return std::move(**earlier);
        return resolve(scope, tx, conflict_id, *action, guard.clock());
      });
  if (!resolved) return reject_cloud(resolution_error(resolved.error()));
  // By this point the scope has returned, so the journal and transaction are already closed.
  announce_seal_epoch_move(guard, resolved->epoch_moved);
  const CloudStatus status = build_cloud_status(guard);
  // Called with the guard still held, after the status was built.
  kick_sync(guard);
  OrderedJson reply = OrderedJson::object();
  reply["status"] = serialize_cloud_status(status);
  // A null editorEntryId means there is no entry to open.
  reply["editorEntryId"] =
      resolved->editor_entry_id ? OrderedJson(*resolved->editor_entry_id) : OrderedJson(nullptr);
  return resolve_json(reply);
}

}  // namespace tw
