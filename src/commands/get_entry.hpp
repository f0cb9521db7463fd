#pragma once
// The two commands that answer one whole `Entry` by reading it: get_entry (by id; trashed and locked entries are
// answered too, locked ones masked) and get_or_create_journal (the live journal page of a local day, created
// when the day has none).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// The argument "input" of get_or_create_journal: both members required, no other member; an array of the two
// values is read too; the offset must be a JSON integer.
struct GetOrCreateJournalInput {
  std::string local_date;              // "YYYY-MM-DD"
  std::int64_t tz_offset_minutes = 0;  // positive east of UTC, within [-840, 840]
};

// INVALID_INPUT "json: {}" with the reader's message when the value is not a GetOrCreateJournalInput.
Result<GetOrCreateJournalInput> read_get_or_create_journal_input(const Json& value);

// Days from 1970-01-01 (day 0) to the given day of the proleptic Gregorian calendar; earlier days are negative.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// Reads the entry in one deferred transaction, so its parts come from one snapshot. NOT_FOUND "entry {id}".
Result<Entry> get_entry_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir, std::string_view id,
                           const Clock& clock);

// Checks the day ("bad local date: {}") and then the offset ("tzOffsetMinutes must be an integer in
// [-840, 840]") before any SQL; then, in one IMMEDIATE transaction, answers the day's live page or creates it at
// local midnight (days_from_civil × 86400000 − offset × 60000) with its "entry_create" outbox operation.
Result<Entry> get_or_create_journal_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                                       const GetOrCreateJournalInput& input, const Clock& clock);

Answer get_entry_command(App& app, const Args& args);              // id: text
Answer get_or_create_journal_command(App& app, const Args& args);  // input: JSON

}  // namespace tw
