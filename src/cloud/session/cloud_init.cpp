/*
 * Builds the cloud part of the application state at start-up without ever failing. It prepares an
 * owner-only cloud folder and takes its lock file without waiting. It then loads settings.json, or
 * creates it with a device id taken from the journal, and reads the saved session only when the
 * configuration is valid. Every local problem becomes a LocalFailure inside the state.
 * `init_cloud_state` joins that state with the configuration, the session protector and a sleeper
 * into one shared `Cloud`.
 */
#include "cloud/session/cloud_init.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cloud/base/local_files.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "db/sqlite.hpp"
#include "db/storage.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "runtime/app.hpp"

namespace tw {

namespace {

// The owner-only cloud folder: created 0700, or an existing real directory of this user narrowed to 0700.
std::optional<std::filesystem::path> prepare_cloud_folder(const Environment& env) {
  // Without a local application data folder there is nowhere to keep cloud files, so the result is
  // none.
  auto local = local_app_data_dir(env);
  if (!local) return std::nullopt;
  const auto app_dir = *local / std::string(kAppIdentifier);
  std::error_code ec;
  std::filesystem::create_directories(app_dir, ec);
  if (ec) return std::nullopt;
  const auto dir = app_dir / std::string(kCloudFolderName);
  // A directory this call creates is returned at once; the ownership and mode checks below are
  // only for one that already existed.
  if (::mkdir(dir.c_str(), 0700) == 0) return dir;
  // Any error other than an existing entry, such as a denied permission, gives none.
  if (errno != EEXIST) return std::nullopt;
  struct stat st{};
  // lstat does not follow links, so a link to a directory reports as not a directory and is
  // refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;  // a link is refused
  if (st.st_uid != ::geteuid()) return std::nullopt;
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so 0755 or 01700 is
  // narrowed to 0700, while an exact 0700 is left alone.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  return dir;
}

// The device id of a new settings file: the journal's `deviceId` setting when it holds a non-nil UUID string,
// else a new version 7 UUID. None when the journal cannot be read.
std::optional<UuidBytes> bootstrap_device_id(App& app) {
  // No database gives none rather than a fresh id, so a new device id is only invented after the
  // journal was actually consulted.
  if (!app.has_db()) return std::nullopt;
  Db& db = app.db();
  auto storage = acquire_storage_lock(db.data_dir(), false);
  if (!storage || !ensure_not_migrating(db)) return std::nullopt;
  std::optional<std::string> stored;
  bool has_text = false;
  {
    // The connection lock lives only in this block, so it is released before the stored text is
    // parsed.
    auto guard = lock_connection(db);
    if (!guard) return std::nullopt;
    auto stmt = sql::query(guard->conn(), "SELECT value FROM settings WHERE key = ?1", "deviceId");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    // A failed step gives none; a step that simply finds no row falls through to a fresh id.
    if (!row) return std::nullopt;
    // Only a TEXT column is taken; a NULL or numeric value leads to a fresh id as well.
    if (*row && stmt->column_type(0) == SQLITE_TEXT) {
      stored = stmt->text(0);
      has_text = true;
    }
  }
  if (has_text) {
    // The stored value is JSON, so only a quoted UUID string is accepted; unquoted text, a
    // non-string value or the nil UUID all lead to a fresh id.
    if (auto value = parse_json(*stored); value && value->is_string()) {
      if (auto id = parse_uuid(value->get_ref<const std::string&>()); id && !is_nil_uuid(*id)) return *id;
    }
  }
  // The text is generated from the application's clock and parsed back to bytes; if that parse
  // fails the result is none.
  auto fresh = parse_uuid(new_uuid_v7_text(app.clock()));
  return fresh;
}

// Failures before the lock is taken carry no folder or lock. Later failures carry both, so the
// lock stays held by the failed state.
std::variant<LocalCloudState, LocalFailure> load_local(App& app, const Environment& env,
                                                       const std::expected<CloudConfig, CloudError>& config,
                                                       const SessionProtector& protector) {
  const CloudError io = cloud_error(CloudErrorCode::Io);
  auto dir = prepare_cloud_folder(env);
  if (!dir) return LocalFailure{io, std::nullopt, std::nullopt};

  LockFileOptions lock_options;
  // The lock file is not followed if it is a link.
  lock_options.no_follow = true;
  auto lock = lock_file(*dir / kCloudLockFileName, LockMode::Exclusive, LockWait::NoWait, lock_options);
  if (!lock) {
    // Only a lock held elsewhere becomes CloudUnavailable with its own message; every other lock
    // error is reported as Io.
    if (lock.error().kind() == IoKind::WouldBlock) {
      return LocalFailure{CloudError{CloudErrorCode::CloudUnavailable, kCloudLockHeldMessage}, std::nullopt,
                          std::nullopt};
    }
    return LocalFailure{io, std::nullopt, std::nullopt};
  }

  Settings settings;
  // A read error fails with Io; an empty inner value means the file does not exist, and a new
  // settings file is written below.
  auto bytes = read_cloud_file(*dir / kSettingsFileName);
  if (!bytes) return LocalFailure{io, *dir, std::move(*lock)};
  if (bytes->has_value()) {
    const auto& raw = **bytes;
    auto parsed = parse_settings(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    if (!parsed) return LocalFailure{io, *dir, std::move(*lock)};
    settings = std::move(*parsed);
  } else {
    auto device = bootstrap_device_id(app);
    if (!device) return LocalFailure{io, *dir, std::move(*lock)};
    // The new settings are saved at once, so later runs read this device id instead of choosing
    // another.
    settings = Settings{*device, false, {}};
    if (!save_cloud_settings(*dir, settings)) return LocalFailure{io, *dir, std::move(*lock)};
  }

  LocalCloudState local{*dir, std::move(*lock), std::move(settings), std::nullopt, false, false};
  // Without a valid configuration session.bin is not read at all, so the unreadable flag stays
  // false.
  if (config) {
    SessionRead read = read_session_file(*dir, protector);
    // The unreadable flag is copied whether or not a session came back.
    local.session_unreadable = read.unreadable;
    if (read.session && read.session->project == config->project &&
        read.session->device_id == local.settings.device_id) {
      local.session = std::move(read.session);
    }
    // A session of another project or device is dropped here (its secrets wiped with it); the file stays.
  }
  return local;
}

}  // namespace

// Outside automation the options are the defaults; inside it, an unset or empty variable also
// leaves the system CA store in use.
CloudOptions cloud_options_for(const Environment& env, bool automation) {
  CloudOptions options;
  if (!automation) return options;
  if (auto ca = env.get("TARNWICK_TEST_CA_FILE"); ca && !ca->empty()) options.http.ca_file = std::filesystem::path(*ca);
  return options;
}

std::shared_ptr<Cloud> init_cloud_state(App& app, const Environment& env, CloudOptions options) {
  // A configuration error stays in the expected value and is handed to the Cloud as it is.
  auto config = load_cloud_config(env, options.builtin, options.http);
  auto keys = protection_keys_dir(env);
  // Without a keys folder the protector gets an empty path.
  SessionProtector protector(keys ? *keys : std::filesystem::path());
  CloudState state{load_local(app, env, config, protector), std::nullopt, std::nullopt, std::nullopt};
  // An injected sleeper is kept; otherwise the system sleeper is used.
  auto sleeper = options.sleeper ? options.sleeper : std::make_shared<SystemSleeper>();
  return std::make_shared<Cloud>(std::move(config), app.clock(), std::move(sleeper), std::move(protector),
                                 std::move(state));
}

}  // namespace tw
