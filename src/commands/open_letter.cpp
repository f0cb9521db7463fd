/*
 * Opens a sealed letter whose lock has passed, in one IMMEDIATE transaction, and answers the entry
 * as it then stands. The kind and status check comes first, then the lock check; nothing is
 * written until both pass.
 */
#include "commands/open_letter.hpp"

#include <cstdint>
#include <string>

#include "journal/entry_states.hpp"
#include "journal/journal_frame.hpp"
#include "journal/outbox.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

Result<Entry> open_letter_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                             std::string_view id, const Clock& clock) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  const std::int64_t now = clock.now_unix_ms();
  auto row = load_entry_row(conn, id);
  if (!row) return fail(std::move(row.error()));
  if (row->kind != "letter" || row->status != "sealed") {
    return fail(invalid_input("only a sealed letter can be opened"));
  }
  // A letter still locked fails as SEALED with its unlock time, or 0 when it has none.
  if (is_sealed_locked(*row, now)) {
    return fail(AppError::sealed("letter is sealed until " + std::to_string(row->unlock_at.value_or(0))));
  }
  auto changed = mark_entry_opened(conn, row->id, now, {});
  if (!changed) return fail(changed.error());
  // The LetterOpen operation is queued only when marking changed at least one row.
  if (*changed > 0) {
    if (auto queued = record_entry_op(conn, clock, *row, EntryOp::LetterOpen); !queued) return fail(queued.error());
  }
  // The entry is loaded again after marking, so the answer shows the opened state.
  auto entry = load_entry(conn, attachments_dir, row->id, now);
  if (!entry) return entry;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return entry;
}

Answer open_letter_command(App& app, const Args& args) {
  const std::string& id = args.text(0);
  return entry_answer(run_journal_command(
      app, [&](JournalContext& ctx) { return open_letter_tx(ctx.conn, ctx.attachments_dir, id, ctx.clock); }));
}

}  // namespace tw
