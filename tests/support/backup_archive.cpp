/*
 * Builds zip archives byte by byte from a plan, computes their CRC, and assembles backup archives
 * and snapshot databases for the backup reader's tests. build_zip writes each member's local
 * header, data and optional descriptor, then the central directory in the plan's order and the end
 * records; each value a test may falsify comes from the member's claim when set, otherwise from
 * its data. manifest_for and backup_entries derive a consistent manifest and member list from the
 * same parts. SnapshotBuilder fills a migrated SQLite file with rows and hands back its bytes once
 * the connection is dropped.
 */
#include "support/backup_archive.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>

#include "core/sha256.hpp"
#include "db/migrate.hpp"

namespace tw::test {

namespace {

// Little-endian, low byte first: 0x1234 becomes 0x34 then 0x12; bits above the low 16 are dropped.
void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
// Low half first, keeping the whole value little-endian.
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}

// Written into 32-bit size and offset fields of zip64 members, so a reader has to take the real
// value from the extended field.
constexpr std::uint32_t kSaturated = 0xFFFFFFFF;

}  // namespace

std::uint32_t crc32_of(std::string_view bytes) {
  // Built once on first use; each slot holds its own byte index run through eight shift-and-reduce
  // rounds.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // The running value starts with every bit set and is inverted at the end, so empty input yields
  // 0.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : bytes) crc = table[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

ZipMemberPlan zip_member(std::string name, std::string data) {
  ZipMemberPlan entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

ZipPlan zip_of(std::vector<ZipMemberPlan> entries) {
  ZipPlan plan;
  plan.entries = std::move(entries);
  return plan;
}

std::string build_zip(const ZipPlan& plan) {
  std::string out = plan.prefix;
  std::vector<std::uint64_t> offsets;
  for (const ZipMemberPlan& e : plan.entries) {
    // Read before the header is written, so each offset includes the prefix and every earlier
    // member, descriptor and gap.
    offsets.push_back(out.size());
    // Claims, when set, replace the computed values in both local and central records, so the two
    // records agree with each other while disagreeing with the data.
    const std::uint32_t crc = e.claimed_crc.value_or(crc32_of(e.data));
    const std::uint32_t compressed = e.claimed_compressed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint32_t uncompressed =
        e.claimed_uncompressed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    put32(out, 0x04034B50);
    // The version needed is raised for zip64 members, in both headers.
    put16(out, e.zip64 ? 45 : 10);
    // Bit 3 is added to whatever flags the plan sets when a descriptor follows the data.
    put16(out, e.flags | (e.data_descriptor ? 0x0008 : 0));
    put16(out, e.method);
    put16(out, 0x0000);
    put16(out, 0x0021);
    // With a descriptor the local CRC and sizes are zero, even for zip64; the real values follow
    // the data.
    put32(out, e.data_descriptor ? 0 : crc);
    put32(out, e.data_descriptor ? 0 : (e.zip64 ? kSaturated : compressed));
    put32(out, e.data_descriptor ? 0 : (e.zip64 ? kSaturated : uncompressed));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    // Extended field length: a 4-byte header plus two 8-byte sizes.
    put16(out, e.zip64 ? 20 : 0);
    out += e.name;
    if (e.zip64) {
      // Local extended field: uncompressed size first, then compressed size.
      put16(out, 0x0001);
      put16(out, 16);
      put64(out, uncompressed);
      put64(out, compressed);
    }
    out += e.data;
    // The descriptor carries 32-bit sizes even for a zip64 member.
    if (e.data_descriptor) {
      put32(out, 0x08074B50);
      put32(out, crc);
      put32(out, compressed);
      put32(out, uncompressed);
    }
    // Gap bytes move every later offset; the offsets vector already reflects them because it is
    // read from out.size().
    out += e.gap_after;
  }
  out += plan.before_directory;

  std::vector<std::size_t> order = plan.directory_order;
  // An empty order means file order 0..n-1; a given order is used exactly as listed.
  if (order.empty()) {
    order.resize(plan.entries.size());
    std::iota(order.begin(), order.end(), 0);
  }
  // Measured after before_directory, so the end records point past those bytes.
  const std::uint64_t cd_offset = out.size();
  for (const std::size_t i : order) {
    const ZipMemberPlan& e = plan.entries[i];
    const std::uint32_t crc = e.claimed_crc.value_or(crc32_of(e.data));
    const std::uint32_t compressed = e.claimed_compressed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint32_t uncompressed =
        e.claimed_uncompressed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    put32(out, 0x02014B50);
    put16(out, e.version_made_by);
    put16(out, e.zip64 ? 45 : 10);
    put16(out, e.flags | (e.data_descriptor ? 0x0008 : 0));
    put16(out, e.method);
    put16(out, 0x0000);
    put16(out, 0x0021);
    put32(out, crc);
    put32(out, e.zip64 ? kSaturated : compressed);
    put32(out, e.zip64 ? kSaturated : uncompressed);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    // Central extended field: header plus uncompressed size, compressed size and local header
    // offset, 8 bytes each (4 + 24 = 28).
    put16(out, e.zip64 ? 28 : 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, e.external_attributes);
    // A zip64 member's offset is found only in its extended field.
    put32(out, e.zip64 ? kSaturated : static_cast<std::uint32_t>(offsets[i]));
    out += e.name;
    if (e.zip64) {
      put16(out, 0x0001);
      put16(out, 24);
      put64(out, uncompressed);
      put64(out, compressed);
      put64(out, offsets[i]);
    }
  }
  const std::uint64_t cd_size = out.size() - cd_offset;
  // The counts come from entries, not from directory_order, whatever that lists.
  const std::uint64_t count = plan.entries.size();
  if (plan.zip64_end) {
    // The zip64 end record starts here; the locator written after it points back to this position.
    const std::uint64_t zip64_offset = out.size();
    put32(out, 0x06064B50);
    // Length of the rest of the record: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8 = 44 bytes of the fields
    // that follow.
    put64(out, 44);
    put16(out, 0x032D);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_offset);
    put32(out, 0x07064B50);
    put32(out, 0);
    put64(out, zip64_offset);
    put32(out, 1);
  }
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  // With zip64_end the classic record's counts, size and offset are all saturated, so a reader
  // must follow the locator.
  put16(out, plan.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  put16(out, plan.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  put32(out, plan.zip64_end ? kSaturated : static_cast<std::uint32_t>(cd_size));
  put32(out, plan.zip64_end ? kSaturated : static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);
  return out;
}

BackupManifest manifest_for(const std::string& snapshot,
                            const std::vector<std::pair<std::string, std::string>>& attachments,
                            std::uint64_t entry_count, std::int64_t schema_version) {
  BackupManifest manifest;
  // Fixed metadata shared by every test archive; only the schema, entry count and files vary.
  manifest.format_version = 1;
  manifest.app_version = "0.2.0";
  manifest.contract_version = "1.6.0";
  manifest.schema_version = schema_version;
  manifest.exported_at = 1'700'000'000'000;
  manifest.entry_count = entry_count;
  manifest.attachment_count = attachments.size();
  // The snapshot is always listed first, then each attachment under its member name, in the order
  // given.
  manifest.files.push_back({"tarnwick.sqlite3", snapshot.size(), sha256_hex(snapshot)});
  for (const auto& [name, bytes] : attachments) {
    manifest.files.push_back({attachment_member_name(name), bytes.size(), sha256_hex(bytes)});
  }
  return manifest;
}

std::vector<ZipMemberPlan> backup_entries(const BackupParts& parts, const std::string& manifest_text,
                                         const std::optional<std::string>& digest_text) {
  std::vector<ZipMemberPlan> entries;
  entries.push_back(zip_member("tarnwick.sqlite3", parts.snapshot));
  for (const auto& [name, bytes] : parts.attachments) {
    entries.push_back(zip_member(attachment_member_name(name), bytes));
  }
  entries.push_back(zip_member("manifest.json", manifest_text));
  // The digest member holds the hex SHA-256 of the exact manifest text, unless the test supplies
  // other text.
  entries.push_back(zip_member("manifest.sha256", digest_text.value_or(sha256_hex(manifest_text))));
  return entries;
}

std::vector<ZipMemberPlan> backup_entries(const BackupParts& parts) {
  auto text = manifest_json_text(parts.manifest);
  // A manifest that fails to serialise is recorded as a test failure, and the archive is still
  // built with an empty manifest so the test can carry on.
  EXPECT_TRUE(text);
  return backup_entries(parts, text ? *text : std::string());
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // trunc discards any earlier content; binary keeps the bytes as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion here returns from this helper only; the calling test keeps running.
  ASSERT_TRUE(out.good()) << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

SnapshotBuilder::SnapshotBuilder(const std::filesystem::path& file, std::int64_t schema_version) : file_(file) {
  auto conn = sql::Connection::open(file);
  EXPECT_TRUE(conn) << conn.error().display();
  // On open failure the error is recorded and the constructor stops before migrating.
  if (!conn) return;
  conn_ = std::move(*conn);
  // Nothing here needs to survive a crash; the setting leaves no trace in the file.
  EXPECT_TRUE(conn_.exec("PRAGMA synchronous = OFF"));
  // Migrates only up to the requested version, so a test can produce snapshots of older schemas.
  auto migrated = run_migrations(conn_, schema_version);
  EXPECT_TRUE(migrated) << migrated.error().display();
}

void SnapshotBuilder::exec(std::string_view sql) {
  auto done = conn_.exec(sql);
  EXPECT_TRUE(done) << sql << ": " << done.error().display();
}

void SnapshotBuilder::add_entry(std::string_view id, std::string_view kind, std::string_view dimension) {
  // Parameters bind as id, dimension, kind to match the column list, not the order of this
  // method's arguments; all three timestamps are 1000.
  auto done = sql::execute(conn_,
                           "INSERT INTO entries (id, dimension, kind, occurred_at, created_at, updated_at) "
                           "VALUES (?1, ?2, ?3, 1000, 1000, 1000)",
                           id, dimension, kind);
  EXPECT_TRUE(done) << done.error().display();
}

void SnapshotBuilder::add_placeholder_letter(std::string_view id, std::int64_t unlock_at) {
  // Only id and unlock time vary; dimension, kind, status and timestamps are fixed.
  auto done = sql::execute(conn_,
                           "INSERT INTO entries (id, dimension, kind, status, unlock_at, occurred_at, created_at, "
                           "updated_at) VALUES (?1, 'future', 'letter', 'sealed', ?2, 1000, 1000, 1000)",
                           id, unlock_at);
  EXPECT_TRUE(done) << done.error().display();
}

void SnapshotBuilder::add_attachment(std::string_view entry_id, std::string_view file_name, std::string_view bytes,
                                     std::optional<std::string_view> client_request_id) {
  // A distinct id per file name (two files may share a UUID stem).
  const std::string hex = sha256_hex(file_name);
  // The hex digest split 8-4-4-4-12 into UUID form; the same file name always gives the same id.
  const std::string id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                         hex.substr(16, 4) + "-" + hex.substr(20, 12);
  auto done = sql::execute(conn_,
                           "INSERT INTO attachments (id, entry_id, kind, file_name, mime, size_bytes, sha256, "
                           "created_at) VALUES (?1, ?2, 'image', ?3, 'image/png', ?4, ?5, 1000)",
                           id, entry_id, file_name, static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes));
  EXPECT_TRUE(done) << done.error().display();
  // The request id is set by a second statement, only when given; otherwise the column keeps its
  // default.
  if (client_request_id) {
    auto keyed = sql::execute(conn_, "UPDATE attachments SET client_request_id = ?1 WHERE id = ?2",
                              *client_request_id, id);
    EXPECT_TRUE(keyed) << keyed.error().display();
  }
}

void SnapshotBuilder::set_setting(std::string_view key, std::string_view json_value) {
  // Upsert: a new key gets updated_at 0, while an existing key takes the new value and keeps its
  // updated_at.
  auto done = sql::execute(conn_,
                           "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, 0) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                           key, json_value);
  EXPECT_TRUE(done) << done.error().display();
}

std::string SnapshotBuilder::finish() {
  // The connection is replaced by an empty one before the read, so the bytes are taken only after
  // the old connection is gone.
  conn_ = sql::Connection();
  return read_file(file_);
}

std::set<std::string> generation_folders(const std::filesystem::path& data_dir) {
  std::set<std::string> out;
  // Lists direct children only, files as well as folders; a missing directory makes the iterator
  // throw.
  for (const auto& item : std::filesystem::directory_iterator(data_dir)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(".tw-data-")) out.insert(name);
  }
  return out;
}

std::string path_args(const std::filesystem::path& path) {
  // Ordered JSON holding the single key "path".
  OrderedJson args = OrderedJson::object();
  args["path"] = path.string();
  return json_text(args);
}

}  // namespace tw::test
