#pragma once
// The trash: delete_entry moves an entry to the trash (soft: `deleted_at` is set), restore_entry takes it out
// again, purge_entry deletes a trashed entry for good. Only the entry named is touched: its children stay where
// they are (a purge leaves them live with `parent_id` cleared, by the schema). Each change of an entry that
// takes part in sync queues its outbox operation ("entry_delete", "entry_restore", "entry_purge") in the same
// transaction; a change that changes nothing queues nothing.
//
// Deleting an entry row lets the schema queue its attachment files in `attachment_deletes`. A purge removes the
// entry's files after its commit; a file that cannot be removed stays queued, the purge answers IO although the
// entry is gone, and calling purge_entry again with the same id finishes the removal.
#include <filesystem>
#include <string_view>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// Trashes the entry in one IMMEDIATE transaction. NOT_FOUND "entry {id}" for an unknown id; an entry already in
// the trash is left as it is and the call succeeds. Any entry can be trashed, a sealed letter included.
Status delete_entry_tx(sql::Connection& conn, std::string_view id, const Clock& clock);

// Takes the entry out of the trash in one IMMEDIATE transaction and answers it. NOT_FOUND "entry {id}";
// CONFLICT "此记录已在云端永久删除。" when the cloud has purged the entry (live or not); CONFLICT "a live
// journal page for {local_date} already exists" when the day has another live page. Restoring a live entry
// changes nothing and answers it.
Result<Entry> restore_entry_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                               std::string_view id, const Clock& clock);

// Deletes a trashed entry for good in one IMMEDIATE transaction, then removes its queued attachment files
// (IO when one cannot be removed). CONFLICT "only trashed entries can be purged" for a live entry. An unknown id
// succeeds when files of that entry are still queued (an earlier purge whose removal failed), once they are
// gone; else NOT_FOUND "entry {id}".
Status purge_entry_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir, std::string_view id,
                      const Clock& clock);

// How many entries are in the trash (whatever their kind or parent), counted on the trash's own index.
Result<std::int64_t> count_trash_query(sql::Connection& conn);

Answer delete_entry_command(App& app, const Args& args);   // id: text; answers null
Answer restore_entry_command(App& app, const Args& args);  // id: text; answers the Entry
Answer purge_entry_command(App& app, const Args& args);    // id: text; answers null
Answer count_trash_command(App& app, const Args& args);    // no arguments; answers the number

}  // namespace tw
