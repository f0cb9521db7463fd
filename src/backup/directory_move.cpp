#include "backup/directory_move.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "backup/backup_snapshot.hpp"
#include "core/json.hpp"
#include "data_dir/data_directory.hpp"
#include "data_dir/generations.hpp"
#include "db/sqlite.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry_readers.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyPieceBytes = 8192;
constexpr int kMarkerNameAttempts = 65536;
constexpr int kProbeNameAttempts = 64;
constexpr std::string_view kCleanupNote = "；清理此次迁移文件时出错：";

std::string text_of(const fs::path& path) { return path.native(); }

AppError move_error_io(std::string_view target, std::string_view detail) {
  return AppError::io("无法迁移数据到 " + std::string(target) + "：" + std::string(detail));
}

// A failure after the target folder was touched: the error to answer and the detail that a clean-up note
// extends (the text after "无法迁移数据到 {target}：", or the whole message of an error that is not wrapped).
struct MoveFailure {
  AppError error;
  std::string detail;
};

MoveFailure wrapped(std::string_view target, std::string detail) {
  return {move_error_io(target, detail), std::move(detail)};
}

IoError errno_at(const fs::path& path) { return io_error_with_path(IoError::from_errno(errno), path); }

IoError error_code_at(const std::error_code& ec, const fs::path& path) {
  const bool system = ec.category() == std::system_category() || ec.category() == std::generic_category();
  return io_error_with_path(system ? IoError::from_errno(ec.value()) : IoError::other(ec.message()), path);
}

// The non-empty components of an absolute path ("//a/b/" gives "a", "b").
std::vector<std::string> path_components(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

fs::path join_absolute(const std::vector<std::string>& parts, std::size_t count) {
  fs::path path("/");
  for (std::size_t i = 0; i < count; ++i) path /= parts[i];
  return path;
}

struct FileId {
  dev_t volume;
  ino_t index;
  bool operator==(const FileId&) const = default;
};

// The identity of what the path names, links followed, as opening it for attributes would see it.
IoResult<FileId> file_identity(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return io_fail(errno_at(path));
  return FileId{st.st_dev, st.st_ino};
}

// Whether folder `a` is folder `b` or one of b's ancestors. `b` is a final path, so its lexical parents are its
// real ones.
IoResult<bool> is_same_or_ancestor(const fs::path& a, const fs::path& b) {
  auto wanted = file_identity(a);
  if (!wanted) return std::unexpected(wanted.error());
  fs::path current = b;
  for (;;) {
    auto id = file_identity(current);
    if (!id) return std::unexpected(id.error());
    if (*id == *wanted) return true;
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return false;
    current = std::move(parent);
  }
}

// Success when `folder` holds nothing but `allowed`.
std::expected<void, MoveFailure> ensure_empty_target(const fs::path& folder, std::optional<std::string_view> allowed,
                                                     std::string_view target) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (allowed && it->path().filename().native() == *allowed) continue;
    AppError refused = AppError::invalid_input("目标数据目录必须为空：" + text_of(folder));
    std::string detail = refused.text();
    return std::unexpected(MoveFailure{std::move(refused), std::move(detail)});
  }
  if (ec) return std::unexpected(wrapped(target, error_code_at(ec, folder).text()));
  return {};
}

IoError reparse_point_error(const fs::path& path) {
  return IoError::other("附件路径不能使用重解析点：" + text_of(path));
}

IoStatus copy_file_contents(int source, int destination, const fs::path& source_path,
                            const fs::path& destination_path) {
  std::array<char, kCopyPieceBytes> piece{};
  for (;;) {
    const ssize_t got = ::read(source, piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_fail(errno_at(source_path));
    }
    if (got == 0) return {};
    std::size_t written = 0;
    const auto length = static_cast<std::size_t>(got);
    while (written < length) {
      const ssize_t put = ::write(destination, piece.data() + written, length - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return io_fail(errno_at(destination_path));
      }
      written += static_cast<std::size_t>(put);
    }
  }
}

IoStatus copy_attachment_file(const fs::path& source, const fs::path& destination) {
  UniqueFd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return io_fail(errno_at(destination));
  // No-follow closes the window between the listing and the open; a FIFO or device would stall the move
  // while it holds every lock, so only regular files are read.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) {
    if (errno == ELOOP) return io_fail(reparse_point_error(source));
    return io_fail(errno_at(source));
  }
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return io_fail(errno_at(source));
  if (!S_ISREG(st.st_mode)) return io_fail(io_error_with_path(IoError::other("not a regular file"), source));
  if (auto copied = copy_file_contents(in.get(), out.get(), source, destination); !copied) return copied;
  in.reset();
  if (::fsync(out.get()) != 0) return io_fail(errno_at(destination));
  if (::close(out.release()) != 0) return io_fail(errno_at(destination));
  return {};
}

// Depth first, in the order the folder lists its entries. Links of any kind are refused.
IoStatus copy_attachment_tree(const fs::path& source, const fs::path& destination) {
  struct stat st{};
  if (::lstat(source.c_str(), &st) != 0) return io_fail(errno_at(source));
  if (S_ISLNK(st.st_mode)) return io_fail(reparse_point_error(source));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path item = it->path();
    struct stat entry{};
    if (::lstat(item.c_str(), &entry) != 0) return io_fail(errno_at(item));
    if (S_ISLNK(entry.st_mode)) return io_fail(reparse_point_error(item));
    const fs::path copy = destination / item.filename();
    if (S_ISDIR(entry.st_mode)) {
      if (::mkdir(copy.c_str(), 0700) != 0) return io_fail(errno_at(copy));
      if (auto done = copy_attachment_tree(item, copy); !done) return done;
    } else if (auto done = copy_attachment_file(item, copy); !done) {
      return done;
    }
  }
  if (ec) return io_fail(error_code_at(ec, source));
  return {};
}

// Creates and deletes a ".tmp" file in `folder`, exclusively, to learn whether it can be written.
IoStatus probe_writable(const fs::path& folder) {
  for (int attempt = 0; attempt < kProbeNameAttempts; ++attempt) {
    const fs::path probe = folder / (".tmp" + random_name_suffix());
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return io_fail_errno(errno);
    }
    fd.reset();
    if (::unlink(probe.c_str()) != 0) return io_fail_errno(errno);
    return {};
  }
  return io_fail_errno(EEXIST);
}

// Renames without replacing: a marker that appeared meanwhile is never overwritten.
IoStatus rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return io_fail_errno(errno);
  // File systems without the flag: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return io_fail_errno(errno);
  ::unlink(from.c_str());
  return {};
}

// The new folder's ".tw-active", written through a temporary file that never outlives a failure; the folder
// is flushed so the marker is on the disk before the registry names the folder. `renamed` tells a failure
// after the marker took its name (it must then be removed with the rest).
IoStatus write_new_marker(const fs::path& folder, std::string_view generation_name, bool& renamed) {
  renamed = false;
  UniqueFd fd;
  fs::path temporary;
  for (int attempt = 0; attempt < kMarkerNameAttempts; ++attempt) {
    temporary = folder / (".tmp" + random_name_suffix());
    const int raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw >= 0) {
      fd = UniqueFd(raw);
      break;
    }
    if (errno != EEXIST) return io_fail_errno(errno);
  }
  if (!fd) return io_fail(IoError(IoKind::AlreadyExists, "too many temporary files exist"));

  auto body = [&]() -> IoStatus {
    std::size_t written = 0;
    while (written < generation_name.size()) {
      const ssize_t put = ::write(fd.get(), generation_name.data() + written, generation_name.size() - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return io_fail(errno_at(temporary));
      }
      written += static_cast<std::size_t>(put);
    }
    if (::fsync(fd.get()) != 0) return io_fail_errno(errno);
    if (::close(fd.release()) != 0) return io_fail_errno(errno);
    return rename_no_replace(temporary, folder / kActiveMarkerName);
  }();
  if (!body) {
    fd.reset();
    ::unlink(temporary.c_str());
    return body;
  }
  renamed = true;
  return sync_folder(folder);
}

IoStatus write_registry_value(const RegistryStore* registry, const fs::path& final_target) {
  if (registry == nullptr) return io_fail(IoError::other("the registry store cannot be determined"));
  auto key = registry->create_key(RegistryHive::CurrentUser, registry_key_path());
  if (!key) return std::unexpected(key.error());
  return key->set_value(kDataDirectoryValueName, RegistryValue{REG_SZ, registry_sz_bytes(text_of(final_target))});
}

IoStatus flush_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return io_fail(errno_at(file));
  if (::fsync(fd.get()) != 0) return io_fail(errno_at(file));
  return {};
}

// What a move is about to make in its target, kept in the source data directory until the move ends, so a
// move cut off by a crash can be cleared at the next start (see the header).
struct MoveIntent {
  fs::path target;           // the final target
  bool created_folder = false;  // the move creates the target folder itself
  std::string generation;    // the new generation's name, once it exists
};

fs::path intent_path(const fs::path& data_dir) { return data_dir / kMoveIntentFileName; }

IoStatus write_move_intent(const fs::path& data_dir, const MoveIntent& intent) {
  OrderedJson record;
  record["target"] = text_of(intent.target);
  record["createdFolder"] = intent.created_folder;
  record["generation"] = intent.generation;
  const std::string text = json_text(record);
  return replace_file_atomically(intent_path(data_dir),
                                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A record that cannot be read as one of ours is treated like none: nothing is removed on its word.
std::optional<MoveIntent> read_move_intent(const fs::path& data_dir) {
  auto text = read_whole_file(intent_path(data_dir), FollowLinks::No);
  if (!text) return std::nullopt;
  auto record = parse_json(*text);
  if (!record || !record->is_object()) return std::nullopt;
  const auto target = record->find("target");
  const auto created = record->find("createdFolder");
  const auto generation = record->find("generation");
  if (target == record->end() || !target->is_string() || created == record->end() || !created->is_boolean() ||
      generation == record->end() || !generation->is_string()) {
    return std::nullopt;
  }
  MoveIntent intent{fs::path(target->get<std::string>()), created->get<bool>(), generation->get<std::string>()};
  if (!intent.target.is_absolute() || (!intent.generation.empty() && !is_generation_dir_name(intent.generation))) {
    return std::nullopt;
  }
  return intent;
}

// The record goes once the move is over; a record that outlives a finished move is harmless (the registry
// names its target, or nothing of it is left), so a failure here is only reported.
void forget_move_intent(const fs::path& data_dir) {
  if (::unlink(intent_path(data_dir).c_str()) != 0 && errno != ENOENT) {
    std::cerr << "could not remove the data-directory move record: " << errno_at(intent_path(data_dir)).text() << "\n";
    return;
  }
  (void)sync_folder(data_dir);
}

bool registry_names(const RegistryStore* registry, const fs::path& folder) {
  if (registry == nullptr) return false;
  auto key = registry->open_key(RegistryHive::CurrentUser, registry_key_path());
  if (!key) return false;
  const auto value = read_registry_string(*key, kDataDirectoryValueName);
  return value && *value == text_of(folder);
}

// Whether `path` holds exactly `text` (a marker that names our generation, and nothing else).
bool file_holds(const fs::path& path, std::string_view text) {
  auto content = read_whole_file(path, FollowLinks::No);
  return content && *content == text;
}

// Removes what the recorded move made; true when nothing of it is left.
bool remove_interrupted_move(const MoveIntent& intent) {
  bool cleared = true;
  auto report = [&](const IoError& error) {
    if (error.is_not_found()) return;
    std::cerr << "could not remove what an interrupted data-directory move left: " << error.text() << "\n";
    cleared = false;
  };
  // The target was empty when the move began: besides the recorded generation, the move can only have left
  // there the marker naming it, the marker's temporary file (holding the same name), or the generation folder
  // it made before the record named it (still empty).
  std::error_code listed;
  for (fs::directory_iterator it(intent.target, listed); !listed && it != fs::directory_iterator();
       it.increment(listed)) {
    const std::string name = it->path().filename().native();
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const bool ours_by_content = !intent.generation.empty() && S_ISREG(st.st_mode) &&
                                 (name == kActiveMarkerName || (name.starts_with(".tmp") && name.size() == 10)) &&
                                 file_holds(it->path(), intent.generation);
    if (ours_by_content && ::unlink(it->path().c_str()) != 0) report(errno_at(it->path()));
    if (S_ISDIR(st.st_mode) && is_generation_dir_name(name) && name != intent.generation) {
      ::rmdir(it->path().c_str());  // only when empty: a full one is not this move's
    }
  }
  if (!intent.generation.empty()) {
    const fs::path generation = intent.target / intent.generation;
    struct stat st{};
    if (::lstat(generation.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::error_code ec;
      fs::remove_all(generation, ec);
      if (ec) report(error_code_at(ec, generation));
    }
  }
  if (intent.created_folder && ::rmdir(intent.target.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
    report(errno_at(intent.target));
  }
  return cleared;
}

// The recovery itself; the caller holds the storage lock of `data_dir` exclusively.
void recover_move_under_lock(const fs::path& data_dir, const RegistryStore* registry) {
  struct stat st{};
  if (::lstat(intent_path(data_dir).c_str(), &st) != 0) return;
  const std::optional<MoveIntent> intent = read_move_intent(data_dir);
  if (intent && !registry_names(registry, intent->target) && !remove_interrupted_move(*intent)) return;
  forget_move_intent(data_dir);
}

// What this move has put into the target so far, and its removal after a failure.
struct Created {
  std::optional<fs::path> target_folder;  // made by the move (step "create the missing folder")
  std::optional<GenerationDir> generation;
  std::optional<fs::path> marker;

  // Removes what exists, in order: marker, generation, the created folder when it is empty. Each failure
  // other than "not found" adds a note to the failure's detail.
  AppError clean_up(MoveFailure failure, std::string_view target) {
    std::string notes;
    auto note = [&](const IoError& error) {
      if (!error.is_not_found()) notes += std::string(kCleanupNote) + error.text();
    };
    if (marker && ::unlink(marker->c_str()) != 0) note(errno_at(*marker));
    if (generation) {
      std::error_code ec;
      fs::remove_all(generation->path(), ec);
      if (ec) note(error_code_at(ec, generation->path()));
      generation->keep();  // already removed, or left for the start-up's clean-up of retired data
    }
    if (target_folder && ::rmdir(target_folder->c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
      note(errno_at(*target_folder));
    }
    if (notes.empty()) return std::move(failure.error);
    return move_error_io(target, failure.detail + notes);
  }
};

// The copy must pass SQLite's quick check and carry the live database's schema version.
std::expected<void, MoveFailure> verify_copy(sql::Connection& live, const fs::path& copy, std::string_view target) {
  auto database_failure = [&](const AppError& error) { return std::unexpected(wrapped(target, error.display())); };
  auto conn = open_snapshot_readonly(copy);
  if (!conn) return database_failure(conn.error());
  auto check = sql::query_opt_text(*conn, "PRAGMA quick_check");
  if (!check) return database_failure(check.error());
  auto live_version = read_user_version(live);
  if (!live_version) return database_failure(live_version.error());
  auto copy_version = read_user_version(*conn);
  if (!copy_version) return database_failure(copy_version.error());
  if (*check != std::optional<std::string>("ok") || *live_version != *copy_version) {
    return std::unexpected(wrapped(target, AppError::internal("数据库快照完整性或版本校验失败。").display()));
  }
  return {};
}

// Once the final target exists: fill, prove and point at the new generation.
std::expected<fs::path, MoveFailure> fill_target(ConnectionGuard& connection, const fs::path& data_dir,
                                                 fs::path final_target, std::string_view target,
                                                 const MoveSettings& settings, const Clock& clock, Created& created) {
  using Failed = std::unexpected<MoveFailure>;
  auto canonical = canonical_data_directory(final_target, settings.probe);
  if (!canonical) return Failed(wrapped(target, canonical.error().text()));
  final_target = std::move(*canonical);
  auto generation = create_generation_dir(final_target, clock);
  if (!generation) return Failed(wrapped(target, generation.error().text()));
  created.generation.emplace(std::move(*generation));
  // Named in the record before a byte is copied into it, so a crash from here on leaves a folder the next
  // start knows to remove.
  const MoveIntent intent{final_target, created.target_folder.has_value(), created.generation->name()};
  if (auto recorded = write_move_intent(data_dir, intent); !recorded) {
    return Failed(wrapped(target, "io: " + recorded.error().text()));
  }
  const fs::path generation_dir = created.generation->path();
  const fs::path database = generation_dir / kJournalDatabaseFileName;

  // A consistent, compacted copy made by SQLite on the live connection, under the Db mutex.
  {
    auto vacuum = sql::query(connection.conn(), "VACUUM INTO ?1", text_of(database));
    if (!vacuum) return Failed(wrapped(target, vacuum.error().display()));
    if (auto done = vacuum->run(); !done) return Failed(wrapped(target, done.error().display()));
  }

  const fs::path attachments_copy = generation_dir / kAttachmentsDirName;
  if (::mkdir(attachments_copy.c_str(), 0700) != 0) {
    return Failed(wrapped(target, "io: " + errno_at(attachments_copy).text()));
  }
  const fs::path attachments = connection.attachments_dir();
  struct stat st{};
  if (::lstat(attachments.c_str(), &st) != 0) {
    if (errno != ENOENT) return Failed(wrapped(target, "io: " + errno_at(attachments).text()));
  } else if (auto copied = copy_attachment_tree(attachments, attachments_copy); !copied) {
    return Failed(wrapped(target, "io: " + copied.error().text()));
  }

  if (auto verified = verify_copy(connection.conn(), database, target); !verified) return Failed(verified.error());

  if (auto flushed = flush_file(database); !flushed) return Failed(wrapped(target, "io: " + flushed.error().text()));
  if (auto flushed = sync_folder(generation_dir); !flushed) {
    return Failed(wrapped(target, "io: " + io_error_with_path(flushed.error(), generation_dir).text()));
  }

  const std::string generation_name = created.generation->name();
  if (auto empty = ensure_empty_target(final_target, generation_name, target); !empty) return Failed(empty.error());

  bool renamed = false;
  auto marked = write_new_marker(final_target, generation_name, renamed);
  if (renamed) created.marker = final_target / kActiveMarkerName;
  if (!marked) return Failed(wrapped(target, "io: " + marked.error().text()));

  if (auto stored = write_registry_value(settings.registry, final_target); !stored) {
    return Failed(wrapped(target, "无法写入数据目录设置：" + stored.error().text()));
  }

  created.generation->keep();
  return final_target;
}

// The move itself, under the storage lock and the Db mutex, which are released (mutex first) on return.
Result<fs::path> move_under_locks(Db& db, std::string_view target, const fs::path& target_path,
                                  const MoveSettings& settings, const Clock& clock) {
  auto storage = acquire_storage_lock(db.data_dir(), true);
  if (!storage) {
    return fail(move_error_io(target, "无法锁定源目录 " + text_of(db.data_dir()) + "：" + storage.error().display()));
  }
  auto connection = lock_connection(db);
  if (!connection) return fail(move_error_io(target, connection.error().display()));
  // An earlier move cut off on its way may have left its part-made copy in this very target.
  recover_move_under_lock(db.data_dir(), settings.registry);

  // Where the new data directory will be, and the folder whose relation to the current one is checked.
  fs::path final_target;
  fs::path parent;
  bool exists = false;
  struct stat st{};
  if (::lstat(target_path.c_str(), &st) == 0) {
    exists = true;
    auto canonical = canonical_data_directory(target_path, settings.probe);
    if (!canonical) return fail(move_error_io(target, canonical.error().text()));
    final_target = std::move(*canonical);
    parent = final_target.parent_path();
  } else if (errno == ENOENT) {
    const std::vector<std::string> parts = path_components(target_path.native());
    if (parts.empty()) return fail(AppError::invalid_input("目标目录没有父目录：" + std::string(target)));
    auto canonical_parent = canonical_data_directory(join_absolute(parts, parts.size() - 1), settings.probe);
    if (!canonical_parent) return fail(move_error_io(target, canonical_parent.error().text()));
    parent = std::move(*canonical_parent);
    final_target = parent / parts.back();
  } else {
    return fail(move_error_io(target, IoError::from_errno(errno).text()));
  }

  const std::string relation_refusal = "不能选择当前数据目录、其父目录或其子目录：" + std::string(target);
  auto inside = is_same_or_ancestor(db.data_dir(), exists ? final_target : parent);
  if (!inside) return fail(move_error_io(target, inside.error().text()));
  if (*inside) return fail(AppError::invalid_input(relation_refusal));
  if (exists) {
    auto above = is_same_or_ancestor(final_target, db.data_dir());
    if (!above) return fail(move_error_io(target, above.error().text()));
    if (*above) return fail(AppError::invalid_input(relation_refusal));
    if (auto empty = ensure_empty_target(final_target, std::nullopt, target); !empty) {
      return fail(std::move(empty.error().error));
    }
  }

  if (path_components(final_target.native()).empty()) {
    return fail(AppError::invalid_input("不能将磁盘根目录设为数据目录：" + std::string(target)));
  }
  if (auto writable = probe_writable(parent); !writable) {
    return fail(move_error_io(target, "父目录不可写 " + text_of(parent) + "：" + writable.error().text()));
  }

  // The intent goes on the disk before the target is touched.
  if (auto recorded = write_move_intent(db.data_dir(), MoveIntent{final_target, !exists, ""}); !recorded) {
    return fail(move_error_io(target, "io: " + recorded.error().text()));
  }
  Created created;
  if (!exists) {
    if (::mkdir(final_target.c_str(), 0700) != 0) {
      const int error = errno;
      forget_move_intent(db.data_dir());
      return fail(move_error_io(target, IoError::from_errno(error).text()));
    }
    created.target_folder = final_target;
  }
  auto filled = fill_target(*connection, db.data_dir(), final_target, target, settings, clock, created);
  if (!filled) {
    AppError error = created.clean_up(std::move(filled.error()), target);
    // Drops the record once nothing of the move is left; what the clean-up could not remove stays recorded.
    recover_move_under_lock(db.data_dir(), nullptr);
    return fail(std::move(error));
  }
  forget_move_intent(db.data_dir());
  return std::move(*filled);
}

void append_move_log(const fs::path& log_file, std::int64_t unix_ms, std::ostream& diagnostics) {
  const std::string line = move_log_line(unix_ms);
  UniqueFd fd(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  std::optional<IoError> failure;
  if (!fd) {
    failure = IoError::from_errno(errno);
  } else {
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t put = ::write(fd.get(), line.data() + written, line.size() - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        failure = IoError::from_errno(errno);
        break;
      }
      written += static_cast<std::size_t>(put);
    }
  }
  if (failure) diagnostics << "无法写入迁移日志 " << text_of(log_file) << "：" << failure->text() << "\n";
}

}  // namespace

Result<fs::path> move_data_directory(Db& db, std::string_view target, const MoveSettings& settings,
                                     const Clock& clock) {
  if (db.set_migrating()) {
    // The flag belongs to the other move: it stays set.
    return fail(AppError::conflict("无法迁移到 " + std::string(target) + "：正在迁移数据目录或等待重启。"));
  }
  Result<fs::path> moved = [&]() -> Result<fs::path> {
    auto accepted = validate_data_directory_path(target, settings.probe);
    if (!accepted) return fail(AppError::invalid_input(accepted.error()));
    return move_under_locks(db, accepted->native(), *accepted, settings, clock);
  }();
  if (!moved) {
    db.clear_migrating();
    return moved;
  }
  if (!settings.log_file.empty()) {
    append_move_log(settings.log_file, clock.now_unix_ms(),
                    settings.diagnostics != nullptr ? *settings.diagnostics : std::cerr);
  }
  return moved;
}

void recover_interrupted_move(Db& db, const RegistryStore* registry) {
  auto storage = acquire_storage_lock(db.data_dir(), true);
  if (!storage) {
    std::cerr << "could not check for an interrupted data-directory move: " << storage.error().display() << "\n";
    return;
  }
  recover_move_under_lock(db.data_dir(), registry);
}

fs::path move_log_path(const Environment& env) {
  if (auto temp = user_temp_dir(env)) return *temp / kMoveLogFileName;
  std::error_code ec;
  fs::path system_temp = fs::temp_directory_path(ec);
  if (ec || system_temp.empty()) system_temp = "/tmp";
  return system_temp / kMoveLogFileName;
}

std::string move_log_line(std::int64_t unix_ms) {
  return std::to_string(unix_ms) + " data directory migration complete\n";
}

}  // namespace tw
