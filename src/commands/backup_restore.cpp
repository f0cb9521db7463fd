#include "commands/backup_restore.hpp"

#include "backup/restore.hpp"
#include "commands/blocking_job.hpp"
#include "core/record_reader.hpp"
#include "runtime/app.hpp"
#include "runtime/cache_eviction.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

Answer restore_backup_command(App& app, const Args& args) {
  auto path = json_as_text(args[0]);
  if (!path) return reject_error(path.error());
  auto expected = json_as_text(args[1]);
  if (!expected) return reject_error(expected.error());
  Db& db = app.db();
  const Clock& clock = app.clock();
  ProvenSnapshots& proven = app.proven_snapshots();
  auto result = run_blocking_job(app.runtime(), [&db, &clock, &proven, path = std::move(*path),
                                                 expected = std::move(*expected)] {
    return restore_backup_job(db, kPackageVersion, path, expected, clock, &proven);
  });
  if (!result) return reject_error(result.error());
  // The restored journal may hide images the old one showed; the page must not keep them in its cache.
  evict_webview_caches(app);
  return resolve_json(restore_outcome_json(*result));
}

}  // namespace tw
