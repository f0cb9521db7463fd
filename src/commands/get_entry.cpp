/*
 * Answers one whole entry, either by id or as the journal page of a local day that is created when
 * the day has none. Each command reads its argument, runs its transaction through
 * run_journal_command and shapes the result with entry_answer. Both transactions take the time
 * once from the clock and commit only after the entry is built. Any earlier failure returns
 * without committing.
 */
#include "commands/get_entry.hpp"

#include <array>

#include "core/record_reader.hpp"
#include "core/uuid.hpp"
#include "journal/entry_writes.hpp"
#include "journal/journal_frame.hpp"
#include "journal/outbox.hpp"
#include "journal/rules.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

namespace {

constexpr std::array<std::string_view, 2> kJournalInputFields = {"localDate", "tzOffsetMinutes"};
// Fourteen hours either side of UTC; the offset is checked against this before any SQL runs.
constexpr std::int64_t kMaxOffsetMinutes = 840;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMinuteMs = 60'000;

EntryRow new_journal_page(const GetOrCreateJournalInput& input, const LocalDate& day, std::int64_t now,
                          const Clock& clock) {
  EntryRow page;
  page.id = new_uuid_v7_text(clock);
  page.dimension = "present";
  page.kind = "journal";
  page.revision = 1;
  page.body_format = "prosemirror";
  // Local midnight in UTC milliseconds. For example, 1970-01-02 at offset 60 gives 1 × 86400000 −
  // 60 × 60000 = 82800000, which is 23:00 UTC on 1970-01-01.
  page.occurred_at = days_from_civil(day.year, day.month, day.day) * kDayMs - input.tz_offset_minutes * kMinuteMs;
  page.occurred_precision = "day";
  page.local_date = input.local_date;
  page.meta = Json::object();
  page.created_at = now;
  page.updated_at = now;
  return page;
}

}  // namespace

Result<GetOrCreateJournalInput> read_get_or_create_journal_input(const Json& value) {
  auto reader = RecordReader::open(value, "GetOrCreateJournalInput", kJournalInputFields);
  if (!reader) return fail(std::move(reader.error()));
  auto local_date = reader->text("localDate");
  if (!local_date) return fail(std::move(local_date.error()));
  auto offset = reader->integer("tzOffsetMinutes");
  if (!offset) return fail(std::move(offset.error()));
  return GetOrCreateJournalInput{std::move(*local_date), *offset};
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The year is counted from March, so the leap day falls last and January and February belong to
  // the previous year.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Floors the division for negative years, so each 400-year era starts on a multiple of 400.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (153 * ((month + 9) % 12) + 2) / 5;
  // Tracing 1970-01-01: y = 1969, era = 4, yoe = 369, mp = 306, and 584388 + 134685 + 92 − 3 + 306
  // + 1 − 719469 = 0.
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + mp + day - 719469;
}

Result<Entry> get_entry_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir, std::string_view id,
                           const Clock& clock) {
  // A deferred transaction takes no write lock because the read changes nothing.
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Deferred);
  if (!tx) return fail(std::move(tx.error()));
  const std::int64_t now = clock.now_unix_ms();
  auto entry = load_entry(conn, attachments_dir, id, now);
  if (!entry) return entry;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return entry;
}

Result<Entry> get_or_create_journal_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                       const GetOrCreateJournalInput& input, const Clock& clock) {
  const auto day = parse_local_date(input.local_date);
  if (!day) return fail(invalid_input("bad local date: " + input.local_date));
  if (input.tz_offset_minutes < -kMaxOffsetMinutes || input.tz_offset_minutes > kMaxOffsetMinutes) {
    return fail(invalid_input("tzOffsetMinutes must be an integer in [-840, 840]"));
  }

  // The write lock is taken before the lookup, so two calls for the same day cannot both find no
  // page and both insert one.
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  const std::int64_t now = clock.now_unix_ms();

  // Only a live page counts, so a day whose page is in the trash gets a new one.
  auto found = sql::query_opt_text(
      conn, "SELECT id FROM entries WHERE kind = 'journal' AND local_date = ?1 AND deleted_at IS NULL",
      input.local_date);
  if (!found) return fail(std::move(found.error()));
  if (*found) {
    auto page = load_entry(conn, attachments_dir, **found, now);
    if (!page) return page;
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return page;
  }

  EntryRow page = new_journal_page(input, *day, now, clock);
  auto seq = insert_entry_row(conn, page);
  if (!seq) return fail(std::move(seq.error()));
  // The seq from the insert is set before the outbox operation and the built entry read the row.
  page.seq = *seq;
  // The outbox operation shares the transaction, so if queuing fails the inserted page is not
  // committed.
  if (auto queued = record_entry_create(conn, clock, page); !queued) return fail(queued.error());
  auto entry = build_entry(conn, attachments_dir, page, now);
  if (!entry) return entry;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return entry;
}

Answer get_entry_command(App& app, const Args& args) {
  const std::string& id = args.text(0);
  return entry_answer(run_journal_command(
      app, [&](JournalContext& ctx) { return get_entry_tx(ctx.conn, ctx.attachments_dir, id, ctx.clock); }));
}

Answer get_or_create_journal_command(App& app, const Args& args) {
  auto input = read_get_or_create_journal_input(args[0]);
  if (!input) return reject_error(input.error());
  return entry_answer(run_journal_command(app, [&](JournalContext& ctx) {
    return get_or_create_journal_tx(ctx.conn, ctx.attachments_dir, *input, ctx.clock);
  }));
}

}  // namespace tw
