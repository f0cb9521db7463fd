#pragma once
// update_entry: changes the fields of one entry under optimistic concurrency. The caller names the revision it
// has seen; a moved revision fails with CONFLICT. The change is a patch whose every key is absent (keep), null
// (clear, where clearing is allowed) or a value (set). Every successful update raises the revision by exactly
// one, whatever the patch holds (an empty patch included), and queues its "entry_update" outbox operation.
//
// A sealed letter is frozen except for its star and, once it is no longer locked, its tags; sealing is one way.
// When an update seals a letter the command clears the web views' HTTP caches after the commit and before it
// answers, so that no image of the now sealed letter stays in the page's cache.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"
#include "journal/entry_patch.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// The whole update in one IMMEDIATE transaction, time taken once from `clock`: the patch written by
// `apply_entry_patch` (journal/entry_writes.hpp), then the updated `Entry` read back and answered. Any failure
// rolls back: row, tags and outbox stay as they were.
Result<Entry> update_entry_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                              std::string_view id, std::int64_t expected_revision, const UpdateEntryPatch& patch,
                              const Clock& clock);

// The command: id: text, expectedRevision: optional JSON value (a safe integer), patch: JSON (read by
// `deserialize_update_entry_patch`, journal/entry_patch.hpp).
Answer update_entry_command(App& app, const Args& args);

}  // namespace tw
