#include "commands/backup_export.hpp"

#include "backup/backup.hpp"
#include "backup/backup_paths.hpp"
#include "commands/blocking_job.hpp"
#include "core/record_reader.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

Result<BackupInspection> export_backup_job(Db& db, std::string_view app_version, std::string_view path,
                                           const Clock& clock) {
  auto destination = validate_backup_path(db.data_dir(), path, BackupPathRules::Export);
  if (!destination) return fail(std::move(destination.error()));
  // Exports that were cut off (power lost, process killed) left their temporary archives here.
  remove_stale_export_temps(destination->parent_path(), clock.now_unix_ms());
  // Exclusive: waits for every command, attachment request and inspection, and keeps them out until the end.
  auto storage = acquire_storage_lock(db.data_dir(), true);
  if (!storage) return fail(std::move(storage.error()));
  if (auto idle = ensure_not_migrating(db); !idle) return fail(idle.error());
  auto connection = lock_connection(db);
  if (!connection) return fail(std::move(connection.error()));
  return write_backup(db.data_dir(), connection->slot(), *destination, app_version, clock);
}

Answer export_backup_command(App& app, const Args& args) {
  auto path = json_as_text(args[0]);
  if (!path) return reject_error(path.error());
  Db& db = app.db();
  const Clock& clock = app.clock();
  auto result = run_blocking_job(app.runtime(), [&db, &clock, path = std::move(*path)] {
    return export_backup_job(db, kPackageVersion, path, clock);
  });
  if (!result) return reject_error(result.error());
  return resolve_json(backup_inspection_json(*result));
}

}  // namespace tw
