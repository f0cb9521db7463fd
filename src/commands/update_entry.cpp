/*
 * Runs an entry update as one database transaction and exposes it as a command. The command reads
 * the id, expected revision and patch from the arguments and rejects bad ones before any journal
 * work. It then runs `update_entry_tx` through `run_journal_command`, clears the web view caches
 * after a successful sealing update, and answers either outcome.
 */
#include "commands/update_entry.hpp"

#include <string>

#include "core/safe_integer.hpp"
#include "journal/entry_writes.hpp"
#include "journal/journal_frame.hpp"
#include "runtime/cache_eviction.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

Result<Entry> update_entry_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                              std::string_view id, std::int64_t expected_revision, const UpdateEntryPatch& patch,
                              const Clock& clock) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  // Read once, so the patch write and the rebuilt entry carry the same timestamp.
  const std::int64_t now = clock.now_unix_ms();
  auto row = apply_entry_patch(conn, clock, id, expected_revision, patch, now);
  if (!row) return fail(std::move(row.error()));
  auto entry = build_entry(conn, attachments_dir, *row, now);
  // Returning here skips the commit, so a failed read-back leaves nothing written.
  if (!entry) return entry;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return entry;
}

Answer update_entry_command(App& app, const Args& args) {
  const std::string& id = args.text(0);
  auto expected_revision = safe_integer_arg(args[1]);
  if (!expected_revision) return reject_error(expected_revision.error());
  auto patch = deserialize_update_entry_patch(args[2]);
  if (!patch) return reject_error(patch.error());
  // Taken from the patch before it runs, so eviction follows what the patch asks for; the result
  // only gates it on success.
  const bool seals = patch->seals();

  auto result = run_journal_command(app, [&](JournalContext& ctx) {
    return update_entry_tx(ctx.conn, ctx.attachments_dir, id, *expected_revision, *patch, ctx.clock);
  });
  // The locks are released by now; the page must not keep images of the sealed letter in its cache.
  if (result && seals) evict_webview_caches(app);
  return entry_answer(result);
}

}  // namespace tw
