#pragma once
// The portable snapshot of a journal that carries synchronisation state, written in one pass.
//
// A new database gets exactly the objects an empty journal of the portable schema has (built from the
// migrations, so nothing of the synchronisation state or of the later local objects is ever created), and the
// rows of each of its tables are copied into it from the live database in one read transaction: a consistent
// snapshot, written once, holding only rows that are there (the free pages of the live file, with whatever
// deleted text they hold, are never read). The device identity is not copied; the portable cloud markers are
// written from the live synchronisation tables; the new file has no free-page content of its own to leak
// (secure delete is on for the few rows it rewrites). Tables are filled before their triggers exist and, when
// the live file has the same index, before their indexes, so SQLite moves whole records without re-deriving
// anything.
#include <filesystem>

#include "core/app_error.hpp"

namespace tw {

// Writes the portable snapshot of the journal in `live_file` into the new file `target` (its folder exists; no
// file may be there yet). The caller keeps every writer of `live_file` out for the whole call (the storage lock
// and the Db mutex), so the live file is only read. The copy is scratch: it is never flushed.
// DATABASE on failure, also when a table of the portable schema differs in the live file (its rows could not be
// copied column for column) or `target` exists.
Status write_portable_copy(const std::filesystem::path& live_file, const std::filesystem::path& target);

}  // namespace tw
