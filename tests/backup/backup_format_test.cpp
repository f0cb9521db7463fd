/*
 * Checks two parts of the backup format: the rule for attachment file names, and the compact JSON
 * text of a manifest and of an inspection reply. A table of names and verdicts drives the name
 * rule. The manifest test builds one manifest and compares its text with a literal whose keys
 * follow the member order. It then wraps that text with a digest for the inspection, and finally
 * gives it a byte that is not UTF-8, expecting an InvalidInput error whose text begins with "json:
 * ".
 */
#include "backup/backup_format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

TEST(BackupFormatTest, AttachmentFileNameRule) {
  const std::string uuid = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";
  struct Case {
    std::string name;
    bool valid;
  };
  // Only a lower-case hyphenated UUID followed by one of seven lower-case image extensions passes.
  // Upper-case hex, braces, a urn prefix, missing hyphens, a doubled or space-padded extension and
  // a folder prefix all fail.
  const Case cases[] = {
      {uuid + ".png", true},
      {uuid + ".jpg", true},
      {uuid + ".gif", true},
      {uuid + ".bmp", true},
      {uuid + ".webp", true},
      {uuid + ".avif", true},
      {uuid + ".heic", true},
      {"00000000-0000-0000-0000-000000000000.png", true},  // any version, nil included
      {"0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B.png", false},
      {uuid + ".PNG", false},
      {uuid + ".jpeg", false},
      {uuid + ".png.png", false},
      {uuid + ".png ", false},
      {uuid, false},
      {uuid + ".", false},
      {"{" + uuid + "}.png", false},
      {"urn:uuid:" + uuid + ".png", false},
      {"0190a1b2c3d47e5f8a6b7c8d9e0f1a2b.png", false},
      {"not-a-uuid.png", false},
      {"../" + uuid + ".png", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_attachment_file_name(c.name), c.valid) << c.name;
}

TEST(BackupFormatTest, ManifestAndInspectionAreCompactInMemberOrder) {
  BackupManifest manifest;
  manifest.app_version = "0.2.0";
  manifest.exported_at = 1700000000000;
  manifest.entry_count = 2;
  manifest.attachment_count = 1;
  manifest.files = {{"tarnwick.sqlite3", 4096, std::string(64, 'a')},
                    {"attachments/x.png", 3, std::string(64, 'b')}};
  // formatVersion, contractVersion and schemaVersion are never set on the manifest, so the literal
  // pins the values it supplies itself.
  const std::string expected_manifest =
      R"({"formatVersion":1,"appVersion":"0.2.0","contractVersion":"1.6.0","schemaVersion":3,)"
      R"("exportedAt":1700000000000,"entryCount":2,"attachmentCount":1,"files":[)"
      R"({"path":"tarnwick.sqlite3","sizeBytes":4096,"sha256":")" + std::string(64, 'a') + R"("},)"
      R"({"path":"attachments/x.png","sizeBytes":3,"sha256":")" + std::string(64, 'b') + R"("}]})";
  EXPECT_EQ(manifest_json_text(manifest), expected_manifest);
  // The inspection text holds the manifest text unchanged under "manifest" and adds the digest it
  // was given, here 64 'c' characters.
  EXPECT_EQ(*archive_json_text(backup_inspection_json({manifest, std::string(64, 'c')})),
            R"({"manifest":)" + expected_manifest + R"(,"manifestSha256":")" + std::string(64, 'c') + R"("})");
  // Bytes that are digested are never silently repaired.
  manifest.app_version = "\xff";
  const auto refused = manifest_json_text(manifest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(refused.error().text().starts_with("json: ")) << refused.error().text();
}

}  // namespace
}  // namespace tw
