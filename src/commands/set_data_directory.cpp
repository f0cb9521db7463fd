#include "commands/set_data_directory.hpp"

#include "backup/directory_move.hpp"
#include "commands/blocking_job.hpp"
#include "core/record_reader.hpp"
#include "platform/environment.hpp"
#include "runtime/app.hpp"
#include "runtime/dispatcher.hpp"
#include "runtime/host.hpp"

namespace tw {

OrderedJson data_directory_change_json(const std::filesystem::path& data_dir) {
  OrderedJson reply = OrderedJson::object();
  reply["dataDir"] = data_dir.native();
  reply["restarting"] = true;
  return reply;
}

Answer set_data_directory_command(App& app, const Args& args) {
  auto path = json_as_text(args[0]);
  if (!path) return reject_error(path.error());

  Host* host = app.host();
  MoveSettings settings;
  settings.registry = host != nullptr ? host->registry() : nullptr;
  // The host offers no environment of its own; the move log's folder comes from this process's HOME and XDG
  // variables, the ones start-up reads.
  settings.log_file = move_log_path(Environment::from_process());

  Db& db = app.db();
  const Clock& clock = app.clock();
  auto moved = run_blocking_job(app.runtime(), [&db, &clock, settings, path = std::move(*path)] {
    return move_data_directory(db, path, settings, clock);
  });
  if (!moved) return reject_error(moved.error());
  // The journal is locked for the rest of this process; only the restart opens it from its new place.
  if (host != nullptr) host->request_restart();
  return resolve_json(data_directory_change_json(*moved));
}

}  // namespace tw
