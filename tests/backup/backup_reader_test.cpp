// The strict archive reader: archives built byte by byte, one fault at a time, against the exact error.
#include "backup/backup_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <functional>
#include <limits>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "support/backup_archive.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::BackupParts;
using test::ZipMemberPlan;
using test::ZipPlan;

// kEntryId is the entry both attachments belong to, and kStem is the one UUID that both the jpg
// and the png names share.
constexpr std::string_view kEntryId = "018bcfe5-6800-7abc-8def-0123456789ab";
constexpr std::string_view kStem = "018bcfe5-6800-7abc-8def-00000000000a";
const std::string kJpg = std::string(kStem) + ".jpg";
const std::string kPng = std::string(kStem) + ".png";
const std::string kJpgBytes = "\xFF\xD8\xFF jpeg bytes";
const std::string kPngBytes = "\x89PNG png bytes, a little longer";

// Errors are compared as their JSON reply text, so kind and message are checked together. invalid
// adds the "invalid backup: " prefix to its message; conflict uses its message as it is.
std::string reply(const AppError& error) { return json_text(app_error_reply(error)); }
std::string invalid(std::string_view message) {
  return reply(AppError::invalid_input("invalid backup: " + std::string(message)));
}
std::string conflict(std::string_view message) { return reply(AppError::conflict(std::string(message))); }

class BackupReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The snapshot holds two entries, with both attachments on the first one. The attachment list
    // is given jpg first to follow member order, and the manifest is built from these parts.
    test::SnapshotBuilder snapshot(dir / "snapshot.sqlite3");
    snapshot.add_entry(kEntryId);
    snapshot.add_entry("018bcfe5-6800-7abc-8def-0123456789ac", "thought", "present");
    // Two attachments with one UUID: the jpg member comes first, by the bytes of the whole name.
    snapshot.add_attachment(kEntryId, kPng, kPngBytes);
    snapshot.add_attachment(kEntryId, kJpg, kJpgBytes);
    parts.snapshot = snapshot.finish();
    parts.attachments = {{kJpg, kJpgBytes}, {kPng, kPngBytes}};
    parts.manifest = test::manifest_for(parts.snapshot, parts.attachments, 2);
  }

  // In every plan built here, index 0 is the snapshot, 1 and 2 are the attachments, and 3 and 4
  // are the manifest members, with 4 being its checksum.
  ZipPlan good_zip() const { return test::zip_of(test::backup_entries(parts)); }

  // The manifest as a JSON value, to be bent and written back with `with_manifest`.
  OrderedJson manifest_json() const { return backup_manifest_json(parts.manifest); }
  ZipPlan with_manifest_text(const std::string& text) const {
    return test::zip_of(test::backup_entries(parts, text));
  }
  ZipPlan with_manifest(const OrderedJson& manifest) const { return with_manifest_text(json_text(manifest)); }

  fs::path archive_path() const { return dir / "journal.tarnwick"; }

  // Each read rewrites the archive at the same path and gets a fresh empty target, since
  // extraction needs an empty target. expected is the manifest digest confirmed earlier; leaving
  // it empty selects verify mode.
  Result<BackupInspection> read_bytes(const std::string& bytes, const std::optional<std::string>& expected = {}) {
    test::write_file(archive_path(), bytes);
    target = dir / ("target-" + std::to_string(++targets));
    fs::create_directory(target);
    return read_backup(archive_path(), target, expected, proven);
  }
  Result<BackupInspection> read(const ZipPlan& plan, const std::optional<std::string>& expected = {}) {
    return read_bytes(test::build_zip(plan), expected);
  }
  // "" on success, else the error object.
  std::string outcome(const ZipPlan& plan) {
    auto result = read(plan);
    return result ? std::string() : reply(result.error());
  }

  // This is the digest of the compact manifest text: what an inspection answers, and what a
  // restore must present to confirm.
  std::string manifest_digest() const { return sha256_hex(*manifest_json_text(parts.manifest)); }

  test::TempDir dir;
  BackupParts parts;
  fs::path target;
  int targets = 0;
  // While this is null, reads keep no record of proven snapshots; tests that need one point it at
  // a local ProvenSnapshots.
  ProvenSnapshots* proven = nullptr;
};

// Lists every file and folder below folder as relative, sorted names, so the contents compare as
// one vector.
std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(item.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(BackupReaderTest, VerifyModeWritesOnlyTheSnapshotAndAnswersTheManifest) {
  // With no expected digest the read only verifies, so just the database is expected in the
  // target, next to the answered manifest and digest.
  auto inspection = read(good_zip());
  ASSERT_TRUE(inspection) << inspection.error().display();
  EXPECT_EQ(inspection->manifest, parts.manifest);
  EXPECT_EQ(inspection->manifest_sha256, manifest_digest());
  EXPECT_EQ(folder_listing(target), std::vector<std::string>{"tarnwick.sqlite3"});
  EXPECT_EQ(test::read_file(target / "tarnwick.sqlite3"), parts.snapshot);

  // The same archive read twice answers the same digest.
  auto again = read(good_zip());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *inspection);
}

TEST_F(BackupReaderTest, ExtractModeWritesEveryMemberUnderItsManifestPath) {
  auto restored = read(good_zip(), manifest_digest());
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(restored->manifest, parts.manifest);
  EXPECT_EQ(folder_listing(target),
            (std::vector<std::string>{"attachments", "attachments/" + kJpg, "attachments/" + kPng,
                                      "tarnwick.sqlite3"}));
  EXPECT_EQ(test::read_file(target / "attachments" / kJpg), kJpgBytes);
  EXPECT_EQ(test::read_file(target / "attachments" / kPng), kPngBytes);
  EXPECT_EQ(test::read_file(target / "tarnwick.sqlite3"), parts.snapshot);

  // Another archive at the same path, with a manifest of its own, is not the one that was confirmed.
  parts.manifest.exported_at += 1;
  auto changed = read(good_zip(), restored->manifest_sha256);
  ASSERT_FALSE(changed);
  EXPECT_EQ(reply(changed.error()), conflict("backup changed since inspection"));
  EXPECT_TRUE(folder_listing(target).empty());
}

// What an inspection proved spares the restore only the database check: the member bytes are still proven
// against the manifest, and a snapshot that failed its check is never recorded.
TEST_F(BackupReaderTest, AProvenSnapshotSkipsOnlyTheDatabaseCheck) {
  // With a memo, an inspection records the manifest digest once the database has passed its check.
  ProvenSnapshots memo;
  proven = &memo;
  ASSERT_TRUE(read(good_zip()));
  EXPECT_TRUE(memo.contains(manifest_digest()));

  // Counts that the database contradicts.
  parts.manifest.entry_count = 3;
  const std::string miscounted = manifest_digest();
  auto refused = read(good_zip(), miscounted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(reply(refused.error()), invalid("database counts differ from manifest"));
  EXPECT_FALSE(memo.contains(miscounted));

  // Once recorded, the database is not looked at again for that manifest...
  memo.add(miscounted);
  EXPECT_TRUE(read(good_zip(), miscounted));
  // ...but its bytes are: a snapshot changed under the same manifest is refused.
  parts.snapshot.back() ^= 1;
  auto altered = read(good_zip(), miscounted);
  ASSERT_FALSE(altered);
  EXPECT_EQ(reply(altered.error()), invalid("file checksum differs from manifest"));
}

// The database an inspection proved is kept for the restore of that same file: the restore links it into its
// target instead of reading the member again. Whatever changed since (the archive file, the kept file, the
// manifest) makes it stale: it is deleted and the member is read and proven as always.
TEST_F(BackupReaderTest, TheRestoreTakesTheDatabaseItsInspectionKeptOnlyWhileNothingChanged) {
  ProvenSnapshots memo;
  proven = &memo;
  // Reads the inode without following links, giving 0 when the file is missing. An equal inode
  // shows that the restore adopted the kept file instead of writing a new one.
  const auto inode = [](const fs::path& file) -> ino_t {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const auto inspect = [&] {
    EXPECT_TRUE(read(good_zip()));
    // After a successful inspection, the memo keeps that inspection's target folder with its
    // database.
    EXPECT_TRUE(proven->keeps(target));
    return std::pair{target, inode(target / "tarnwick.sqlite3")};
  };
  // Another file with the same bytes: a new inode, whatever the clock's grain.
  const auto rewrite_archive = [&] {
    test::write_file(dir / "copy.tarnwick", test::read_file(archive_path()));
    fs::rename(dir / "copy.tarnwick", archive_path());
  };
  const auto restore = [&] {
    // Each restore gets a new empty target and the digest of the unchanged manifest, so the cases
    // differ only in what was done to the kept file or the archive.
    target = dir / ("target-" + std::to_string(++targets));
    fs::create_directory(target);
    return read_backup(archive_path(), target, manifest_digest(), proven);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& kept)> change;
    bool adopted;
  };
  // Only the untouched case adopts the kept database. In every case the restore still yields the
  // right bytes, and the kept folder is removed afterwards.
  const Case cases[] = {
      {"nothing changed", [](const fs::path&) {}, true},
      {"the archive is another file", [&](const fs::path&) { rewrite_archive(); }, false},
      {"the kept database grew", [](const fs::path& kept) { std::ofstream(kept / "tarnwick.sqlite3", std::ios::app) << 'x'; },
       false},
      {"the kept database is gone", [](const fs::path& kept) { fs::remove(kept / "tarnwick.sqlite3"); }, false},
  };
  for (const auto& c : cases) {
    const auto [kept, kept_inode] = inspect();
    // Held open, the kept file's inode cannot be reused by the file a restore writes when it was removed.
    std::ifstream held(kept / "tarnwick.sqlite3");
    c.change(kept);
    auto restored = restore();
    ASSERT_TRUE(restored) << c.what << ": " << restored.error().display();
    EXPECT_EQ(test::read_file(target / "tarnwick.sqlite3"), parts.snapshot) << c.what;
    EXPECT_EQ(test::read_file(target / "attachments" / kPng), kPngBytes) << c.what;
    EXPECT_EQ(inode(target / "tarnwick.sqlite3") == kept_inode, c.adopted) << c.what;
    EXPECT_FALSE(fs::exists(kept)) << c.what;
    EXPECT_FALSE(memo.keeps(kept)) << c.what;
  }

  // A restore of another manifest drops what was kept, and the archive's faults still count.
  const auto [kept, kept_inode] = inspect();
  // One attachment byte is flipped while its listed digest stays the same, so the restore fails on
  // the member checksum. The kept folder is deleted all the same.
  parts.attachments[1].second.back() ^= 1;
  auto altered = read(good_zip(), manifest_digest());
  ASSERT_FALSE(altered);
  EXPECT_EQ(reply(altered.error()), invalid("file checksum differs from manifest"));
  EXPECT_FALSE(fs::exists(kept));

  // A failed inspection keeps nothing new; what is kept goes with its owner.
  parts.attachments[1].second.back() ^= 1;
  fs::path last;
  {
    ProvenSnapshots owner;
    proven = &owner;
    last = inspect().first;
    // A second inspection that fails on the counts leaves the earlier kept folder in place; it is
    // deleted only when owner goes out of scope.
    parts.manifest.entry_count = 3;
    ASSERT_FALSE(read(good_zip()));
    EXPECT_TRUE(owner.keeps(last));
    EXPECT_TRUE(fs::exists(last / "tarnwick.sqlite3"));
  }
  // proven is reset because owner no longer exists once its block has ended.
  proven = nullptr;
  EXPECT_FALSE(fs::exists(last));
}

TEST_F(BackupReaderTest, ManifestChecksumMember) {
  const std::string manifest = *manifest_json_text(parts.manifest);
  const std::string digest = sha256_hex(manifest);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string digest_member;
    std::string error;
  };
  // The checksum member must be exactly the 64 lower-case hex digits with nothing after them.
  // Upper case, a missing digit, a newline in place of the last digit and an empty member all fail
  // the comparison.
  const Case cases[] = {
      {upper, invalid("manifest checksum mismatch")},
      {digest.substr(0, 63) + "\n", invalid("manifest checksum mismatch")},
      {digest.substr(0, 63), invalid("manifest checksum mismatch")},
      {"", invalid("manifest checksum mismatch")},
      // 65 bytes are over the member's limit before they are compared.
      {digest + "\n", invalid("manifest metadata exceeds its size limit")},
  };
  for (const auto& c : cases) {
    // Each archive keeps the good manifest text and replaces only the checksum member.
    EXPECT_EQ(outcome(test::zip_of(test::backup_entries(parts, manifest, c.digest_member))), c.error)
        << c.digest_member;
  }
}

TEST_F(BackupReaderTest, ManifestRules) {
  using Edit = std::function<void(OrderedJson&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string error;  // empty: accepted
  };
  const std::string metadata = invalid("unexpected manifest metadata or member count");
  const std::string bad_file = invalid("invalid or repeated manifest file");
  const std::string newer = conflict("backup requires a newer version of Tarnwick");
  // Each case edits one field of a good manifest. A format or schema newer than supported is
  // reported before any other fault, while values below the accepted range are plain metadata
  // errors.
  const Case cases[] = {
      {"format 2 wins over every other fault",
       [](OrderedJson& m) {
         m["formatVersion"] = 2;
         m["appVersion"] = "";
         m["files"] = OrderedJson::array();
       },
       newer},
      {"schema 4", [](OrderedJson& m) { m["schemaVersion"] = 4; }, newer},
      {"format 0", [](OrderedJson& m) { m["formatVersion"] = 0; }, metadata},
      {"schema 0", [](OrderedJson& m) { m["schemaVersion"] = 0; }, metadata},
      {"schema -1", [](OrderedJson& m) { m["schemaVersion"] = -1; }, metadata},
      {"empty appVersion", [](OrderedJson& m) { m["appVersion"] = ""; }, metadata},
      {"empty contractVersion", [](OrderedJson& m) { m["contractVersion"] = ""; }, metadata},
      {"other app and contract versions are not compared",
       [](OrderedJson& m) {
         m["appVersion"] = "9.9.9";
         m["contractVersion"] = "x";
       },
       ""},
      {"exportedAt 2^53", [](OrderedJson& m) { m["exportedAt"] = 9007199254740992LL; }, metadata},
      {"exportedAt 2^53 - 1", [](OrderedJson& m) { m["exportedAt"] = 9007199254740991LL; }, ""},
      {"exportedAt -1", [](OrderedJson& m) { m["exportedAt"] = -1; }, metadata},
      {"attachmentCount off by one", [](OrderedJson& m) { m["attachmentCount"] = 3; }, metadata},
      {"attachmentCount 2^64 - 1",
       [](OrderedJson& m) { m["attachmentCount"] = std::numeric_limits<std::uint64_t>::max(); }, metadata},
      {"absolute path", [](OrderedJson& m) { m["files"][0]["path"] = "/tarnwick.sqlite3"; }, bad_file},
      {"parent folder",
       [](OrderedJson& m) { m["files"][1]["path"] = "attachments/../" + kJpg; }, bad_file},
      {"second folder",
       [](OrderedJson& m) { m["files"][1]["path"] = "attachments/x/" + kJpg; }, bad_file},
      {"backslash", [](OrderedJson& m) { m["files"][1]["path"] = "attachments\\" + kJpg; }, bad_file},
      {"other folder", [](OrderedJson& m) { m["files"][1]["path"] = "images/" + kJpg; }, bad_file},
      {"upper-case stem",
       [](OrderedJson& m) { m["files"][1]["path"] = "attachments/018BCFE5-6800-7ABC-8DEF-00000000000A.jpg"; },
       bad_file},
      {"jpeg", [](OrderedJson& m) { m["files"][1]["path"] = "attachments/" + std::string(kStem) + ".jpeg"; },
       bad_file},
      {"snapshot of 0 bytes", [](OrderedJson& m) { m["files"][0]["sizeBytes"] = 0; }, bad_file},
      {"attachment over 50 MiB", [](OrderedJson& m) { m["files"][1]["sizeBytes"] = 52428801; }, bad_file},
      {"upper-case digest",
       [](OrderedJson& m) {
         std::string sha = m["files"][1]["sha256"];
         for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["files"][1]["sha256"] = sha;
       },
       bad_file},
      {"short digest",
       [](OrderedJson& m) { m["files"][1]["sha256"] = m["files"][1]["sha256"].get<std::string>().substr(1); },
       bad_file},
      {"snapshot listed twice", [](OrderedJson& m) { m["files"][1] = m["files"][0]; }, bad_file},
      {"no snapshot",
       [](OrderedJson& m) {
         m["files"][0] = m["files"][1];
         m["files"][0]["path"] = "attachments/" + std::string(kStem) + ".gif";
       },
       invalid("missing SQLite snapshot")},
      {"listed size differs from the member",
       [](OrderedJson& m) { m["files"][1]["sizeBytes"] = kJpgBytes.size() + 1; },
       invalid("file size differs from manifest")},
      {"listed digest differs from the member",
       [](OrderedJson& m) { m["files"][2]["sha256"] = std::string(64, 'a'); },
       invalid("file checksum differs from manifest")},
      {"entry count", [](OrderedJson& m) { m["entryCount"] = 3; }, invalid("database counts differ from manifest")},
      {"schema 2 for a version-3 snapshot", [](OrderedJson& m) { m["schemaVersion"] = 2; },
       invalid("database schema version differs from manifest")},
      {"keys in another order",
       [](OrderedJson& m) {
         OrderedJson reordered = OrderedJson::object();
         for (auto it = m.rbegin(); it != m.rend(); ++it) reordered[it.key()] = it.value();
         m = reordered;
       },
       ""},
  };
  for (const auto& c : cases) {
    OrderedJson manifest = manifest_json();
    c.edit(manifest);
    EXPECT_EQ(outcome(with_manifest(manifest)), c.error) << c.what;
  }
}

TEST_F(BackupReaderTest, ManifestJsonIsReadStrictly) {
  const std::string text = *manifest_json_text(parts.manifest);
  // Putting a new key and a comma before body adds that key first. body.substr(body.find(',') + 1)
  // drops the first key, formatVersion.
  const std::string body = text.substr(1);  // without the opening brace
  struct Case {
    const char* what;
    std::string manifest;
    std::string error_start;  // empty: accepted
  };
  const Case cases[] = {
      {"unknown key", "{\"x\":1," + body, "invalid backup: json: unknown field `x`"},
      {"repeated key", "{\"formatVersion\":1," + body, "invalid backup: json: duplicate field `formatVersion`"},
      {"missing key", "{" + body.substr(body.find(',') + 1), "invalid backup: json: missing field `formatVersion`"},
      {"unknown key in a file", [&] {
         std::string t = text;
         t.insert(t.find("\"path\""), "\"mode\":1,");
         return t;
       }(), "invalid backup: json: unknown field `mode`"},
      {"trailing content", text + "{}", "invalid backup: json: "},
      {"byte order mark", "\xEF\xBB\xBF" + text, "invalid backup: json: "},
      {"floating formatVersion", "{\"formatVersion\":1.0," + body.substr(body.find(',') + 1),
       "invalid backup: json: invalid type: floating point"},
      {"formatVersion over 32 bits", "{\"formatVersion\":4294967297," + body.substr(body.find(',') + 1),
       "invalid backup: json: invalid value: integer `4294967297`, expected u32"},
      {"not an object", "[1]", "invalid backup: json: invalid type: sequence"},
      {"white space around it", " \n" + text + "\t\r\n ", ""},
  };
  for (const auto& c : cases) {
    auto result = read(with_manifest_text(c.manifest));
    if (c.error_start.empty()) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().display();
      continue;
    }
    ASSERT_FALSE(result) << c.what;
    // For these cases only the error kind and the start of its text are fixed.
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput) << c.what;
    EXPECT_TRUE(result.error().text().starts_with(c.error_start)) << c.what << ": " << result.error().text();
  }
}

TEST_F(BackupReaderTest, ManifestSizeLimitIsCheckedBeforeReading) {
  // 33554432 bytes is 32 MiB, the largest manifest member accepted.
  constexpr std::size_t kLimit = 33554432;
  std::string manifest = *manifest_json_text(parts.manifest);
  // White space after the object is allowed, so a manifest of exactly the limit is a good one.
  manifest.resize(kLimit, ' ');
  auto at_limit = read(with_manifest_text(manifest));
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(at_limit->manifest_sha256, sha256_hex(manifest));

  // One byte more is refused by its size, with the size message instead of a parse error.
  manifest.push_back(' ');
  EXPECT_EQ(outcome(with_manifest_text(manifest)), invalid("manifest metadata exceeds its size limit"));
}

TEST_F(BackupReaderTest, MembersMustLieBackToBack) {
  using Edit = std::function<void(ZipPlan&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string error;
  };
  const std::string layout = invalid("unexpected ZIP member layout");
  // Members must be stored back to back from the first byte, and the central directory must follow
  // the last member directly. The order of the directory records and the use of zip64 records are
  // left free.
  const Case cases[] = {
      {"directory in another order than the members",
       [](ZipPlan& z) { z.directory_order = {3, 0, 4, 2, 1}; }, ""},
      {"zip64 records and fields", [](ZipPlan& z) {
         z.zip64_end = true;
         z.entries[1].zip64 = true;
       }, ""},
      {"bytes before the first member", [](ZipPlan& z) { z.prefix = "MZ"; }, layout},
      {"data descriptor", [](ZipPlan& z) { z.entries[1].data_descriptor = true; }, layout},
      {"gap between members", [](ZipPlan& z) { z.entries[0].gap_after = "x"; }, layout},
      {"bytes before the directory", [](ZipPlan& z) { z.before_directory = "x"; },
       invalid("unexpected ZIP directory offset")},
      {"one member the manifest does not list",
       [](ZipPlan& z) { z.entries.push_back(test::zip_member("notes.txt", "x")); },
       invalid("unexpected manifest metadata or member count")},
  };
  for (const auto& c : cases) {
    ZipPlan zip = good_zip();
    c.edit(zip);
    EXPECT_EQ(outcome(zip), c.error) << c.what;
  }
}

TEST_F(BackupReaderTest, MembersMustBePlainStoredFiles) {
  using Edit = std::function<void(ZipPlan&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string error;
  };
  const std::string type = invalid("unexpected ZIP member type");
  const Case cases[] = {
      {"a Unix symbolic link", [](ZipPlan& z) { z.entries[1].external_attributes = 0xA1FF0000; }, type},
      {"link bits from a system other than Unix",
       [](ZipPlan& z) {
         z.entries[1].external_attributes = 0xA1FF0000;
         z.entries[1].version_made_by = 0x002D;
       },
       ""},
      {"compressed size differs from the uncompressed one",
       [](ZipPlan& z) {
         z.entries[1].data += "!";
         z.entries[1].claimed_compressed_size = static_cast<std::uint32_t>(z.entries[1].data.size());
         z.entries[1].claimed_uncompressed_size = static_cast<std::uint32_t>(z.entries[1].data.size() - 1);
       },
       type},
      {"a manifest member that is a link", [](ZipPlan& z) { z.entries[3].external_attributes = 0xA1FF0000; },
       type},
      {"traditional encryption", [](ZipPlan& z) { z.entries[2].flags = 0x0001; },
       invalid("Encryption method not supported")},
      {"CRC-32 mismatch", [](ZipPlan& z) { z.entries[2].claimed_crc = 0x12345678; }, invalid("CRC error")},
      {"CRC-32 mismatch in the manifest", [](ZipPlan& z) { z.entries[3].claimed_crc = 0x12345678; },
       invalid("CRC error")},
      {"a missing manifest member", [](ZipPlan& z) { z.entries[4].name = "manifest.sha"; },
       invalid("No such file")},
      {"a member name in another case", [](ZipPlan& z) { z.entries[0].name = "Tarnwick.sqlite3"; },
       invalid("No such file")},
  };
  for (const auto& c : cases) {
    ZipPlan zip = good_zip();
    c.edit(zip);
    EXPECT_EQ(outcome(zip), c.error) << c.what;
  }
}

TEST_F(BackupReaderTest, DeflatedMembersAreRefusedByTheZipReader) {
  // An archive from another writer (libzip) with the database member deflated: everything else lines up.
  int error = 0;
  zip_t* archive = zip_open(archive_path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  const std::string manifest = *manifest_json_text(parts.manifest);
  const std::string digest = sha256_hex(manifest);
  std::vector<std::pair<std::string, const std::string*>> members = {{"tarnwick.sqlite3", &parts.snapshot}};
  for (const auto& [name, bytes] : parts.attachments) members.emplace_back(attachment_member_name(name), &bytes);
  members.emplace_back("manifest.json", &manifest);
  members.emplace_back("manifest.sha256", &digest);
  for (const auto& [name, bytes] : members) {
    zip_source_t* source = zip_source_buffer(archive, bytes->data(), bytes->size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0);
    const bool deflate = name == "tarnwick.sqlite3";
    ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                       deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0),
              0);
  }
  ASSERT_EQ(zip_close(archive), 0);

  fs::create_directory(dir / "deflated");
  auto result = read_backup(archive_path(), dir / "deflated", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(reply(result.error()), invalid("Compression method not supported"));
}

// Byte surgery on a good archive's end record (the last "PK\5\6"; the archive has no comment).
std::string with_comment(std::string zip, const std::string& comment) {
  // The end record's comment length is a little-endian 16-bit value at offsets 20 and 21 from its
  // signature; the comment bytes are appended after the record.
  const std::size_t end = zip.rfind("PK\x05\x06");
  zip[end + 20] = static_cast<char>(comment.size() & 0xFF);
  zip[end + 21] = static_cast<char>(comment.size() >> 8);
  return zip + comment;
}

TEST_F(BackupReaderTest, TwoDirectoriesAreRefused) {
  // The layout rule was checked on one end record's directory while libzip could read through another one:
  // a second end record hidden in the first one's comment, pointing to a directory of its own.
  const std::string good = test::build_zip(good_zip());
  const std::size_t end = good.rfind("PK\x05\x06");
  // The copied end record is 22 bytes, so using it as the comment leaves the file with two
  // complete end records, and the reader is expected to refuse that.
  const std::string second = good.substr(end, 22);  // the same end record, without a comment of its own
  auto result = read_bytes(with_comment(good, second));
  ASSERT_FALSE(result);
  EXPECT_EQ(reply(result.error()), invalid("more than one end of central directory record"));
  // A comment alone is no second directory.
  EXPECT_TRUE(read_bytes(with_comment(good, "a comment")));
}

TEST_F(BackupReaderTest, ACorruptZip64LocatorIsAnArchiveFault) {
  // A zip64 locator before the end record whose offset no file can reach: once IO "File too large".
  const std::string good = test::build_zip(good_zip());
  const std::size_t end = good.rfind("PK\x05\x06");
  // This builds a 20-byte zip64 locator that is inserted just before the end record, with an
  // offset past the end of the file.
  std::string locator = "PK\x06\x07";
  locator += std::string(4, '\0');                                      // disk of the zip64 end record
  locator += std::string("\xF0\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8);         // its offset
  locator += std::string("\x01\x00\x00\x00", 4);                          // total disks
  auto result = read_bytes(good.substr(0, end) + locator + good.substr(end));
  ASSERT_FALSE(result);
  // An offset outside the file must come back as an archive fault, with kind InvalidInput rather
  // than Io.
  EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput) << result.error().display();
  EXPECT_TRUE(result.error().text().starts_with("invalid backup: ")) << result.error().text();
}

// Cut or foreign bytes give InvalidInput, while a missing archive or a link in the archive's place
// gives Io.
TEST_F(BackupReaderTest, DamagedFiles) {
  const std::string good = test::build_zip(good_zip());
  {
    SCOPED_TRACE("truncated");
    // Cutting 30 bytes removes the whole 22-byte end record and the last 8 bytes of the directory.
    auto result = read_bytes(good.substr(0, good.size() - 30));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    EXPECT_TRUE(result.error().text().starts_with("invalid backup: ")) << result.error().text();
  }
  {
    SCOPED_TRACE("cut inside the snapshot's data");
    auto result = read_bytes(good.substr(0, 200));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
  }
  {
    SCOPED_TRACE("no zip at all");
    auto result = read_bytes("just some text, not an archive");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
  }
  {
    SCOPED_TRACE("missing file");
    fs::create_directory(dir / "missing-target");
    auto result = read_backup(dir / "nothing.tarnwick", dir / "missing-target", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  }
  {
    SCOPED_TRACE("a symbolic link in the archive's place");
    test::write_file(dir / "real.tarnwick", good);
    fs::create_symlink(dir / "real.tarnwick", dir / "link.tarnwick");
    fs::create_directory(dir / "link-target");
    auto result = read_backup(dir / "link.tarnwick", dir / "link-target", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  }
}

TEST_F(BackupReaderTest, ExtractNeverWritesOverAnExistingFile) {
  // The target must be empty; a file already there is never replaced.
  auto zip = test::build_zip(good_zip());
  test::write_file(archive_path(), zip);
  fs::create_directory(dir / "busy");
  test::write_file(dir / "busy" / "tarnwick.sqlite3", "keep");
  auto result = read_backup(archive_path(), dir / "busy", manifest_digest());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(test::read_file(dir / "busy" / "tarnwick.sqlite3"), "keep");
}

}  // namespace
}  // namespace tw
