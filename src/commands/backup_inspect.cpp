#include "commands/backup_inspect.hpp"

#include <optional>

#include "backup/backup_paths.hpp"
#include "backup/backup_reader.hpp"
#include "commands/blocking_job.hpp"
#include "core/record_reader.hpp"
#include "data_dir/generations.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

Result<BackupInspection> inspect_backup_job(Db& db, std::string_view path, const Clock& clock,
                                            ProvenSnapshots* proven) {
  auto archive = validate_backup_path(db.data_dir(), path, BackupPathRules::Read);
  if (!archive) return fail(std::move(archive.error()));
  auto storage = acquire_storage_lock(db.data_dir(), false);
  if (!storage) return fail(std::move(storage.error()));
  if (auto idle = ensure_not_migrating(db); !idle) return fail(idle.error());
  // Declared after the lock, so the folder is deleted while the lock is still held.
  auto scratch = create_generation_dir(db.data_dir(), clock);
  if (!scratch) return fail(scratch.error().to_app_error());
  auto inspected = read_backup(*archive, scratch->path(), std::nullopt, proven);
  // The proven database waits there for the restore that may follow; the kept snapshot deletes it.
  if (inspected && proven != nullptr && proven->keeps(scratch->path())) scratch->keep();
  return inspected;
}

Answer inspect_backup_command(App& app, const Args& args) {
  auto path = json_as_text(args[0]);
  if (!path) return reject_error(path.error());
  Db& db = app.db();
  const Clock& clock = app.clock();
  ProvenSnapshots& proven = app.proven_snapshots();
  auto result = run_blocking_job(app.runtime(), [&db, &clock, &proven, path = std::move(*path)] {
    return inspect_backup_job(db, path, clock, &proven);
  });
  if (!result) return reject_error(result.error());
  return resolve_json(backup_inspection_json(*result));
}

}  // namespace tw
