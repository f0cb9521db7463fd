#pragma once
// Backup archives built byte by byte for the reader's tests: a small zip writer whose every record can be bent
// (prefix bytes, gaps, data descriptors, another directory order, forced zip64 fields, wrong sizes, other
// attributes), and a portable snapshot database with the rows a test needs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_format.hpp"
#include "db/sqlite.hpp"

namespace tw::test {

struct ZipMemberPlan {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t version_made_by = 0x032D;
  std::uint32_t external_attributes = 0x81A40000;
  // Size fields that claim another length than `data` holds (both local and central, both sizes).
  std::optional<std::uint32_t> claimed_compressed_size{};
  std::optional<std::uint32_t> claimed_uncompressed_size{};
  std::optional<std::uint32_t> claimed_crc{};
  bool data_descriptor = false;  // flag bit 3, zero sizes in the local header, a descriptor after the data
  bool zip64 = false;            // sizes and offset through the zip64 extended information field
  std::string gap_after;         // bytes written after the data (and descriptor)
};

struct ZipPlan {
  std::vector<ZipMemberPlan> entries;
  std::string prefix;            // bytes before the first local header; every offset accounts for them
  std::string before_directory;  // bytes between the last member and the central directory
  std::vector<std::size_t> directory_order;  // indexes into `entries`; empty: file order
  bool zip64_end = false;        // writes the zip64 end record and its locator
};

// A plain stored member, and an archive of these members as the writer lays them out.
ZipMemberPlan zip_member(std::string name, std::string data);
ZipPlan zip_of(std::vector<ZipMemberPlan> entries);

// The archive's bytes.
std::string build_zip(const ZipPlan& plan);

std::uint32_t crc32_of(std::string_view bytes);

// The four kinds of member of a backup, and the manifest that describes them.
struct BackupParts {
  std::string snapshot;                                        // bytes of "tarnwick.sqlite3"
  std::vector<std::pair<std::string, std::string>> attachments;  // file name, bytes; in member order
  BackupManifest manifest;                                     // describes the members above
};

// The manifest of these members: format 1, app "0.2.0", contract "1.6.0", schema 3, exportedAt
// 1700000000000, the given entry count, the files with their sizes and digests.
BackupManifest manifest_for(const std::string& snapshot,
                            const std::vector<std::pair<std::string, std::string>>& attachments,
                            std::uint64_t entry_count, std::int64_t schema_version = 3);

// The entries of a well-formed archive: the snapshot, the attachments, "manifest.json" with `manifest_text`,
// "manifest.sha256" with its digest (or `digest_text` when given).
std::vector<ZipMemberPlan> backup_entries(const BackupParts& parts, const std::string& manifest_text,
                                         const std::optional<std::string>& digest_text = std::nullopt);
// The same with the compact JSON of the parts' manifest.
std::vector<ZipMemberPlan> backup_entries(const BackupParts& parts);

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// A portable snapshot under construction: a database file migrated to `schema_version` (1 to 3) with the
// journal's own scripts and no connection settings, so that closing it leaves one complete file.
class SnapshotBuilder {
 public:
  SnapshotBuilder(const std::filesystem::path& file, std::int64_t schema_version = 3);

  sql::Connection& conn() { return conn_; }
  void exec(std::string_view sql);
  // A live entry of kind memory (or the given kind and dimension).
  void add_entry(std::string_view id, std::string_view kind = "memory", std::string_view dimension = "past");
  // A letter that only stands in for a sealed one: sealed, unlock time set, nothing else.
  void add_placeholder_letter(std::string_view id, std::int64_t unlock_at);
  // An attachment row describing `bytes` (size and digest), on `entry_id`.
  void add_attachment(std::string_view entry_id, std::string_view file_name, std::string_view bytes,
                      std::optional<std::string_view> client_request_id = std::nullopt);
  void set_setting(std::string_view key, std::string_view json_value);

  // Closes the database and answers the file's bytes.
  std::string finish();

 private:
  std::filesystem::path file_;
  sql::Connection conn_;
};

// The names of the data generation folders (".tw-data-…") directly inside `data_dir`.
std::set<std::string> generation_folders(const std::filesystem::path& data_dir);

// The arguments {"path": …} of the backup commands, as JSON text.
std::string path_args(const std::filesystem::path& path);

}  // namespace tw::test
