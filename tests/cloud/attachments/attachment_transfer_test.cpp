// Photos travelling: `cloud_sync_now` through the dispatcher, its upload and download stages against the
// loopback fake's leases, object storage and blobs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud/cloud_fixture.hpp"
#include "cloud/run/schedule.hpp"
#include "cloud/run/sync_run.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/requests.hpp"
#include "cloud/sync_test_ids.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"
#include "support/image_samples.hpp"

namespace tw::test {
namespace {

using sync_test::sql_quote;

// One day in milliseconds, used to date wire entries a day before a fixed instant and to move the
// clock two days past a letter's unlock.
constexpr std::int64_t kDay = 86'400'000;
// The lease RPC route; its request body carries the expected digest, size and codec that the first
// test checks.
constexpr std::string_view kLeaseRoute = "/rest/v1/rpc/request_upload_lease";
constexpr std::string_view kPromoteRoute = "/rest/v1/rpc/blob_promote";
// Object and signing routes end with the bucket and a slash so an object key can be appended; the
// "sign/" segment keeps a prefix match on one from catching the other.
constexpr std::string_view kObjectRoute = "/storage/v1/object/journal-attachments/";
constexpr std::string_view kSignRoute = "/storage/v1/object/sign/journal-attachments/";

// Builds a complete entry record in the cloud's wire form, revision 1 with empty tags, steps and
// attachments; tests push attachment projections into "attachments" before storing it in the fake.
Json wire_entry(const std::string& id, const std::string& kind, const std::string& dimension) {
  // Creation, update and occurrence all share this one instant, a day before the fixed constant.
  const std::int64_t at = 1'700'000'000'000 - kDay;
  return Json{{"recordType", "entry"},   {"id", id},
              {"kind", kind},            {"dimension", dimension},
              {"revision", 1},           {"syncVersion", sync_test::kVersion1},
              {"title", "t " + id},      {"occurredAt", at},
              {"occurredPrecision", "minute"}, {"endedAt", nullptr},
              {"localDate", nullptr},    {"mood", nullptr},
              {"status", nullptr},       {"unlockAt", nullptr},
              {"openedAt", nullptr},     {"starred", false},
              {"parentId", nullptr},     {"clientRequestId", nullptr},
              {"createdAt", at},         {"updatedAt", at},
              {"deletedAt", nullptr},    {"sealedLocked", false},
              {"payload", {{"mode", "plaintext"}, {"body", "b"}, {"bodyFormat", "plain"}, {"meta", Json::object()}}},
              {"tags", Json::array()},   {"planSteps", Json::array()},
              {"attachments", Json::array()}};
}

// Copies the bytes one for one into a string, the form the fake's blob store and the recorded
// request bodies are compared in.
std::string text_of(const ImageBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A picture a little larger than the header samples, so that a flipped byte never lands in the header.
ImageBytes picture(std::uint32_t seed, ImageBytes header = png_image(4, 3)) {
  // Appends 256 bytes after the header; with seed 1 they start 31, 38, 45. Because 31 is odd,
  // seeds fewer than 256 apart differ in the first appended byte, so each test photo has its own
  // digest and canonical key.
  for (std::uint32_t i = 0; i < 256; ++i) header.push_back(static_cast<std::uint8_t>((seed * 31 + i * 7) & 0xFF));
  return header;
}

// The add_attachment command takes inline bytes as a JSON array of numbers, one element per byte.
Json bytes_json(const ImageBytes& bytes) {
  Json array = Json::array();
  for (auto b : bytes) array.push_back(b);
  return array;
}

// Signed in as a fixed account, with the push stage replaced so the outbox can be inspected after
// each run.
class AttachmentTransfer : public SignedInCloudFixture {
 protected:
  AttachmentTransfer() : SignedInCloudFixture({"p@example.com", "pat", "pw-pat-123"}) {}

  void SetUp() override {
    SignedInCloudFixture::SetUp();
    // The queued operations stay in the outbox for the checks here: the push and its answers are the push's tests.
    auto stages = std::make_shared<SyncStages>(default_sync_stages());
    // The replacement push returns no error code and sends nothing, so operations built by the
    // upload stage stay in cloud_outbox for outbox_action and the other queries.
    stages->push = [](CloudGuard&, Db&, const Checkpoint&, SyncSummary&) {
      return CloudResult<std::optional<CloudErrorCode>>(std::nullopt);
    };
    {
      // The stage set is swapped while holding the cloud's slot mutex, the same lock that guards
      // that slot.
      std::lock_guard lock(app.cloud().slot_mutex());
      app.cloud().sync_stages() = stages;
    }
    // Requests from sign-in and setup are dropped so every count in a test starts at zero.
    fake.clear_requests();
  }

  // A moment known to the cloud and to this journal.
  std::string synced_moment() {
    // Stores the entry in the fake first and then syncs, so the moment exists on both sides before
    // photos are added.
    const std::string id = new_uuid_v7_text();
    EXPECT_TRUE(fake.put_record(account, wire_entry(id, "moment", "present")));
    sync();
    // Clears the download run's requests so a later count covers only the test's own run.
    fake.clear_requests();
    return id;
  }

  std::string add_photo(const std::string& entry, const ImageBytes& bytes, const std::string& name = "p.png") {
    Json input{{"entryId", entry}, {"source", {{"type", "bytes"}, {"bytes", bytes_json(bytes)}, {"fileName", name}}}};
    // Runs add_attachment with the bytes inline and returns the id of the new attachment row.
    return ok("add_attachment", Json{{"input", input}}.dump())["id"].get<std::string>();
  }

  // The cloud's projection of a blob for an attachment of `entry`.
  Json projection(const FakeBlob& blob, const std::string& entry, const std::string& mime, double position = 1.0) {
    // The blob id, object key, digest and size come from the blob the fake stored, so a download
    // is checked against exactly those values; position defaults to 1.0.
    return Json{{"id", new_uuid_v7_text()}, {"entryId", entry},       {"blobId", blob.blob_id},
                {"objectKey", blob.object_key}, {"sha256", blob.sha256}, {"codec", "plain"},
                {"blobState", "available"}, {"kind", "image"},        {"originalName", "photo"},
                {"mime", mime},             {"sizeBytes", blob.size_bytes}, {"width", nullptr},
                {"height", nullptr},        {"caption", ""},          {"position", position},
                {"createdAt", 5},           {"clientRequestId", nullptr}};
  }

  // The first key an upload targets: the account id and the lowercase hex SHA-256 of the bytes;
  // versioned keys extend it with "/" and a suffix.
  std::string canonical_key(const ImageBytes& bytes) { return "user/" + account + "/attachments/" + sha256_hex(bytes); }
  // Counts requests of any method whose path begins with the prefix.
  std::size_t requests(std::string_view path_prefix) {
    std::size_t n = 0;
    for (const auto& request : fake.requests()) n += request.path().starts_with(path_prefix) ? 1 : 0;
    return n;
  }
  // Filters by method as well, so POST to the signing route means signing and GET means fetching
  // the signed object.
  std::vector<FakeRequest> requests_of(std::string_view method, std::string_view path_prefix) {
    std::vector<FakeRequest> out;
    for (auto& request : fake.requests()) {
      if (request.method == method && request.path().starts_with(path_prefix)) out.push_back(request);
    }
    return out;
  }
  // Reads the most recent operation, the one with the highest seq.
  Json outbox_action() { return Json::parse(row("SELECT action FROM cloud_outbox ORDER BY seq DESC LIMIT 1")); }
  // Pipe-joined with NULL for null, in column order: versioned, written, repair, promoted blob
  // stored, rejected, attempts, error; for example "0|1|0|1|0|0|NULL" is a canonical upload with a
  // stored blob and no failure.
  std::string edit_state(const std::string& id) {
    return row("SELECT upload_versioned, upload_written, upload_repair, promoted_blob IS NOT NULL, promoted_rejected, "
               "attempts, error FROM cloud_attachment_edits WHERE id = " + sql_quote(id));
  }
  std::filesystem::path attachments_dir() {
    auto guard = lock_connection(db());
    // An empty path when the connection cannot be locked.
    return guard ? guard->attachments_dir() : std::filesystem::path();
  }
  // The local file of an attachment row, or "" when there is none.
  std::string local_file(const std::string& id) {
    // With no row, query_text yields the default "", and so does this function.
    const std::string name = query_text("SELECT file_name FROM attachments WHERE id = " + sql_quote(id), "");
    if (name.empty()) return "";
    // Read in binary so the bytes compare exactly with text_of of the source image.
    std::ifstream in(attachments_dir() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t attachment_files() {
    std::size_t n = 0;
    // Only regular files are counted; a failed download must leave this number unchanged.
    for (const auto& item : std::filesystem::directory_iterator(attachments_dir())) n += item.is_regular_file() ? 1 : 0;
    return n;
  }
};

// One new photo takes the whole upload path in one run: a lease, an upload to the canonical key,
// promotion, a signed check of the promoted object and a queued attachment_add.
TEST_F(AttachmentTransfer, ANewPhotoIsLeasedUploadedPromotedCheckedAndQueued) {
  const std::string entry = synced_moment();
  const ImageBytes bytes = picture(1);
  const std::string id = add_photo(entry, bytes);
  sync();

  // Exactly one lease, whose expectations match the photo's own digest and byte length with the
  // plain codec.
  const auto leases = fake.requests_to(kLeaseRoute);
  ASSERT_EQ(leases.size(), 1u);
  const Json lease = leases[0].json();
  EXPECT_EQ(lease["p_expected_sha256"], sha256_hex(bytes));
  EXPECT_EQ(lease["p_expected_size"], bytes.size());
  EXPECT_EQ(lease["p_codec"], "plain");
  const auto uploads = requests_of("POST", kObjectRoute);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path(), std::string(kObjectRoute) + canonical_key(bytes));
  // The first upload never overwrites ("x-upsert" false) and is sent with the content type of a
  // PNG, taken from the bytes.
  EXPECT_EQ(uploads[0].header("x-upsert"), "false");
  EXPECT_EQ(uploads[0].header("Content-Type"), "image/png");
  EXPECT_EQ(uploads[0].body, text_of(bytes));
  const auto promotes = fake.requests_to(kPromoteRoute);
  ASSERT_EQ(promotes.size(), 1u);
  EXPECT_EQ(promotes[0].json()["p_object_key"], canonical_key(bytes));
  // The check of the promoted object: signed with key and bearer, fetched with neither.
  const auto signs = requests_of("POST", kSignRoute);
  ASSERT_EQ(signs.size(), 1u);
  // The signing request asks for a URL that lives for 60 seconds.
  EXPECT_EQ(signs[0].json(), Json({{"expiresIn", 60}}));
  EXPECT_TRUE(signs[0].header("Authorization"));
  const auto downloads = requests_of("GET", kSignRoute);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_FALSE(downloads[0].header("apikey"));
  EXPECT_FALSE(downloads[0].header("Authorization"));

  // Promotion leaves a blob in the fake's store under the photo's digest; its id is the one the
  // operation must name.
  const auto blob = fake.blobs().blob(account, sha256_hex(bytes));
  ASSERT_TRUE(blob);
  const Json action = outbox_action();
  EXPECT_EQ(action["opType"], "attachment_add");
  EXPECT_EQ(action["attachmentId"], id);
  EXPECT_EQ(action["blobId"], blob->blob_id);
  // "client_sha256" records that this device fetched and hashed the promoted object itself.
  EXPECT_EQ(action["_attachmentVerification"], "client_sha256");
  EXPECT_EQ(action["_attachmentProjection"]["objectKey"], blob->object_key);
  EXPECT_EQ(action["_attachmentProjection"]["entryId"], entry);
  // Canonical key, written, no repair, blob stored, not rejected, no attempts spent and no error.
  EXPECT_EQ(edit_state(id), "0|1|0|1|0|0|NULL");
  // The operation waits for the push; the edit is not taken again meanwhile.
  fake.clear_requests();
  sync();
  // Neither a new lease nor any storage call is made on the second run.
  EXPECT_EQ(requests("/rest/v1/rpc/request_upload_lease") + requests("/storage/"), 0u);
}

TEST_F(AttachmentTransfer, ACaptionChangeOrADeletionBecomesItsOperationWithoutAnyUpload) {
  // Two moments whose photo came down from the cloud, and one known only to this journal.
  std::vector<std::pair<std::string, std::string>> photos;  // entry, attachment
  // Seeds 30 and 31 give two distinct blobs already in the fake, each projected onto its own
  // entry.
  for (std::uint32_t seed : {30u, 31u}) {
    const std::string entry = new_uuid_v7_text();
    Json record = wire_entry(entry, "moment", "present");
    const Json p = projection(fake.blobs().put_blob(account, text_of(picture(seed))), entry, "image/png");
    record["attachments"].push_back(p);
    ASSERT_TRUE(fake.put_record(account, record));
    photos.emplace_back(entry, p["id"]);
  }
  // This run downloads both photos, so the caption change and the deletion below act on rows that
  // came from the cloud.
  sync();
  const std::string moment = synced_moment();
  const std::string fleeting = add_photo(moment, picture(32));
  ok("delete_attachment", Json{{"id", fleeting}}.dump());
  // A caption-only patch must be sent without a blob id or a verification source, since no bytes
  // change.
  ok("update_attachment", Json{{"id", photos[0].second}, {"patch", {{"caption", "at the lake"}}}}.dump());
  ok("delete_attachment", Json{{"id", photos[1].second}}.dump());
  fake.clear_requests();
  sync();

  EXPECT_EQ(requests("/rest/v1/rpc/request_upload_lease") + requests("/storage/"), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_attachment_edits WHERE id = " + sql_quote(fleeting)), 0);
  const std::string update = query_text("SELECT action FROM cloud_outbox WHERE local_id = " + sql_quote(photos[0].first));
  const Json action = Json::parse(update);
  EXPECT_EQ(action["opType"], "attachment_update");
  EXPECT_EQ(action["caption"], "at the lake");
  EXPECT_EQ(action["_attachmentProjection"]["caption"], "at the lake");
  EXPECT_FALSE(action.contains("blobId"));
  EXPECT_FALSE(action.contains("_attachmentVerification"));
  // The deletion carries the edit row's generation; the action is compared as exact text, with the
  // keys in the order shown.
  const std::string generation =
      query_text("SELECT generation FROM cloud_attachment_edits WHERE id = " + sql_quote(photos[1].second));
  EXPECT_EQ(query_text("SELECT action FROM cloud_outbox WHERE local_id = " + sql_quote(photos[1].first)),
            R"({"_attachmentGeneration":")" + generation + R"(","attachmentId":")" + photos[1].second +
                R"(","opType":"attachment_delete"})");
}

// Each case alters the stored file or its row after add_photo and before the run; the upload stage
// must refuse before asking for a lease.
TEST_F(AttachmentTransfer, ALocalFileThatIsNotWhatItsRowSaysIsNeverSent) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id, const std::filesystem::path& file)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a name with a folder part", [this](const std::string& id, const std::filesystem::path&) {
         // Putting a "../" in front of the stored name makes the row point outside the attachments
         // folder.
         exec("UPDATE attachments SET file_name = '../' || file_name WHERE id = " + sql_quote(id));
       }, "BLOB_INTEGRITY_FAILED"},
      {"the file replaced by a link", [](const std::string&, const std::filesystem::path& file) {
         // The real file moves two levels up and a symbolic link takes its place under the
         // original name.
         const auto target = file.parent_path().parent_path() / "elsewhere.png";
         std::filesystem::rename(file, target);
         std::filesystem::create_symlink(target, file);
       }, "IO"},
      {"the file changed under its row", [](const std::string&, const std::filesystem::path& file) {
         // Appending one byte changes both the size and the digest against what the row records.
         std::ofstream(file, std::ios::binary | std::ios::app) << "x";
       }, "BLOB_INTEGRITY_FAILED"},
  };
  // Each case uses ++seed, so the photos come from seeds 91, 92 and 93.
  std::uint32_t seed = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = synced_moment();
    const std::string id = add_photo(entry, picture(++seed));
    // The path is worked out before arrange runs, so it always names the file the row originally
    // pointed to.
    c.arrange(id, attachments_dir() / query_text("SELECT file_name FROM attachments WHERE id = " + sql_quote(id)));
    sync();
    // No lease and no storage request of any kind; the row's error names the reason.
    EXPECT_EQ(requests("/rest/v1/rpc/request_upload_lease") + requests("/storage/"), 0u);
    EXPECT_EQ(row("SELECT error FROM cloud_attachment_edits WHERE id = " + sql_quote(id)), c.error);
  }
}

// The fake's replies decide where the bytes end up: the canonical key, a versioned key under it,
// an overwrite of the canonical key, or no upload at all.
TEST_F(AttachmentTransfer, TheServiceDecidesTheKeyAndTheRepairs) {
  struct Case {
    const char* name;
    std::function<void(const ImageBytes&)> arrange;
    std::size_t uploads;
    std::vector<std::string> upserts;  // x-upsert of each upload
    bool versioned;                    // the promoted key is the lease's own
  };
  const std::vector<Case> cases = {
      {"the canonical key is taken: the lease's versioned key",
       [this](const ImageBytes& b) {
         // A 409 on the canonical key sends the second, non-overwriting upload to the lease's
         // versioned key.
         fake.script("POST " + std::string(kObjectRoute) + canonical_key(b),
                       ScriptedReply{409, {}, R"({"statusCode":"409","error":"Duplicate"})"});
       },
       2, {"false", "false"}, true},
      {"a digest mismatch: one overwriting upload",
       [this](const ImageBytes& b) {
         const std::string key = canonical_key(b);
         // Right after the first upload, the stored object is corrupted, so the check finds other
         // bytes and a single overwriting upload repairs the canonical key.
         fake.on_next("POST " + std::string(kObjectRoute) + key, [this, key] { fake.blobs().corrupt_object(account, key); });
       },
       2, {"false", "true"}, false},
      {"a reclaim pending: the fallback key",
       [this](const ImageBytes& b) { fake.blobs().set_reclaim_pending(sha256_hex(b), true); },
       2, {"false", "false"}, true},
      {"the same content already a blob: nothing uploaded",
       [this](const ImageBytes& b) { fake.blobs().put_blob(account, text_of(b)); }, 0, {},
       false},
  };
  // The cases use seeds 11 to 14, one fresh digest each.
  std::uint32_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = synced_moment();
    const ImageBytes bytes = picture(++seed);
    const std::string id = add_photo(entry, bytes);
    c.arrange(bytes);
    sync();
    const auto uploads = requests_of("POST", kObjectRoute);
    ASSERT_EQ(uploads.size(), c.uploads);
    for (std::size_t i = 0; i < uploads.size(); ++i) EXPECT_EQ(uploads[i].header("x-upsert"), c.upserts[i]) << i;
    const Json action = outbox_action();
    EXPECT_EQ(action["attachmentId"], id);
    const std::string key = action["_attachmentProjection"]["objectKey"];
    // Versioned keys are the canonical key followed by "/", so the prefix tells the two kinds
    // apart.
    EXPECT_EQ(key.starts_with(canonical_key(bytes) + "/"), c.versioned) << key;
    // Whatever key is queued, the fake must hold exactly the photo's bytes under it.
    EXPECT_EQ(fake.blobs().object(account, key), text_of(bytes));
    // Clears the reclaim flag for this digest so it stays off in the fake after the case.
    fake.blobs().set_reclaim_pending(sha256_hex(bytes), false);
    fake.clear_requests();
  }
}

// After promotion, the object is either fetched and hashed here, or accepted on the service's own
// check when signing is refused; a missing object or wrong bytes stop the operation from being
// queued.
TEST_F(AttachmentTransfer, ThePromotedObjectIsCheckedByThisDeviceOrVouchedForByTheService) {
  struct Case {
    const char* name;
    std::function<void(const std::string& key)> arrange;  // the canonical key of the photo
    std::string edit;    // versioned|written|repair|blob stored|rejected|attempts|error after the run
    std::string source;  // `_attachmentVerification` of the queued operation, "" when none is queued
  };
  // Followed by the canonical key, this is the route of the check's signing request.
  const std::string sign = "POST " + std::string(kSignRoute);
  const std::vector<Case> cases = {
      {"signing refused: the service's own check", [&](const std::string& key) {
         // A 403 on signing still queues the operation, marked "server_etag" instead of a device
         // check.
         fake.script(sign + key, ScriptedReply{403, {}, R"({"error":"Unauthorized"})"});
       }, "0|1|0|1|0|0|NULL", "server_etag"},
      {"the promoted object gone: the upload starts over", [&](const std::string& key) {
         // A 404 resets the edit to unwritten with no blob, one attempt spent and
         // BLOB_UNAVAILABLE, so the next run uploads again.
         fake.script(sign + key, ScriptedReply{404, {}, "{}"});
       }, "0|0|0|0|0|1|BLOB_UNAVAILABLE", ""},
      {"other bytes under the key: rejected", [&](const std::string& key) {
         // Corrupting the object right after promotion makes the check see other bytes: the blob
         // is marked rejected and nothing is queued.
         fake.on_next("POST " + std::string(kPromoteRoute), [this, key] { fake.blobs().corrupt_object(account, key); });
       }, "0|1|0|1|1|1|BLOB_INTEGRITY_FAILED", ""},
  };
  // The cases use seeds 71 to 73.
  std::uint32_t seed = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = synced_moment();
    const ImageBytes bytes = picture(++seed);
    const std::string id = add_photo(entry, bytes);
    c.arrange(canonical_key(bytes));
    sync();
    EXPECT_EQ(edit_state(id), c.edit);
    // With no queued operation for the entry, the default "" is compared with the case's empty
    // source.
    const std::string action = query_text("SELECT action FROM cloud_outbox WHERE local_id = " + sql_quote(entry), "");
    EXPECT_EQ(action.empty() ? "" : Json::parse(action)["_attachmentVerification"].get<std::string>(), c.source);
  }
  // A rejected blob is never vouched for by the service afterwards.
  const std::string entry = synced_moment();
  const ImageBytes bytes = picture(80);
  const std::string id = add_photo(entry, bytes);
  // The rejection flag is set before the first run; the 403 that would otherwise lead to
  // "server_etag" now ends in an integrity failure.
  exec("UPDATE cloud_attachment_edits SET promoted_rejected = 1 WHERE id = " + sql_quote(id));
  fake.script(sign + canonical_key(bytes), ScriptedReply{403, {}, "{}"});
  sync();
  EXPECT_EQ(edit_state(id), "0|1|0|1|1|1|BLOB_INTEGRITY_FAILED");
}

// A lease that has expired before its upload is discarded without any upload, and the next run
// asks for a new one.
TEST_F(AttachmentTransfer, ALeaseThatRunsOutBeforeTheUploadIsDroppedAndTheNextRunLeasesAgain) {
  const std::string entry = synced_moment();
  const ImageBytes bytes = picture(3);
  const std::string id = add_photo(entry, bytes);
  // Leases from the fake last 60 seconds from now on.
  fake.blobs().set_lease_life_ms(60'000);
  // The lease is granted, then the clock passes its end before the upload is tried.
  fake.on_next("POST " + std::string(kLeaseRoute), [this] { clock.advance(120'000); });
  sync();
  EXPECT_EQ(requests_of("POST", kObjectRoute).size(), 0u);
  // The lease id is cleared and the expiry is recorded.
  EXPECT_EQ(row("SELECT upload_lease_id, error FROM cloud_attachment_edits WHERE id = " + sql_quote(id)),
            "NULL|UPLOAD_LEASE_EXPIRED");
  clock.advance(60'000);
  // The fake keeps its own clock; it is moved to the test clock so the new lease is timed from the
  // current moment.
  fake.set_now_ms(clock.now_unix_ms());
  fake.clear_requests();
  sync();
  // Exactly one new lease and one upload, after which the add operation is queued.
  EXPECT_EQ(fake.requests_to(kLeaseRoute).size(), 1u);
  EXPECT_EQ(requests_of("POST", kObjectRoute).size(), 1u);
  EXPECT_EQ(outbox_action()["opType"], "attachment_add");
}

TEST_F(AttachmentTransfer, PhotosOfTheCloudArriveUnderTheirOwnNamesWithTheSameBytes) {
  const std::string entry = new_uuid_v7_text();
  // Three formats, each built by picture on its own header, so every file holds a different
  // digest.
  const ImageBytes png = picture(4), jpeg = picture(5, jpeg_image(8, 6)), webp = picture(6, webp_vp8_image(5, 5));
  Json record = wire_entry(entry, "moment", "present");
  std::vector<std::pair<std::string, ImageBytes>> expected;
  for (const auto& [bytes, mime] : {std::pair{png, "image/png"}, {jpeg, "image/jpeg"}, {webp, "image/webp"}}) {
    // Positions 0, 1 and 2 come from the list size before each push.
    Json p = projection(fake.blobs().put_blob(account, text_of(bytes)), entry, mime, double(expected.size()));
    expected.emplace_back(p["id"], bytes);
    record["attachments"].push_back(p);
  }
  ASSERT_TRUE(fake.put_record(account, record));
  sync();
  // One signing for each photo.
  EXPECT_EQ(requests_of("POST", kSignRoute).size(), 3u);
  for (const auto& [id, bytes] : expected) {
    EXPECT_EQ(local_file(id), text_of(bytes)) << id;
    // Each row is cached and marked verified by the device's own digest.
    EXPECT_EQ(row("SELECT cached, verification_source FROM cloud_attachment_remote WHERE id = " + sql_quote(id)),
              "1|client_sha256");
  }
  // Local file names take their extension from the format: one .jpg and one .webp among the three.
  EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE file_name LIKE '%.jpg'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE file_name LIKE '%.webp'"), 1);
  // A signed URL is fetched with neither bearer nor api key, like the check after promotion.
  for (const auto& request : requests_of("GET", kSignRoute)) {
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_FALSE(request.header("apikey"));
  }
}

// A download that fails for any of these reasons leaves no attachment row and no new file, and
// records the failure on the remote row while the run itself succeeds.
TEST_F(AttachmentTransfer, ARefusedOrWrongDownloadInstallsNothing) {
  struct Case {
    const char* name;
    std::function<void(const FakeBlob&)> arrange;
    std::size_t signs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fetch refused twice",
       [this](const FakeBlob& blob) {
         // Two refused fetches lead to two signings before the photo is given up with
         // BLOB_UNAVAILABLE.
         for (int i = 0; i < 2; ++i) {
           fake.script("GET " + std::string(kSignRoute) + blob.object_key,
                         ScriptedReply{403, {}, R"({"statusCode":"403","error":"Unauthorized"})"});
         }
       },
       2, "BLOB_UNAVAILABLE"},
      {"bytes that are not the projection's",
       [this](const FakeBlob& blob) { fake.blobs().corrupt_object(account, blob.object_key); },
       1, "BLOB_INTEGRITY_FAILED"},
      {"object missing",
       [this](const FakeBlob& blob) { fake.blobs().remove_object(account, blob.object_key); },
       1, "BLOB_UNAVAILABLE"},
      {"a dropped connection on every fetch",
       [this](const FakeBlob& blob) {
         // Three scripted replies, one for each fetch, so no retry within the run can succeed.
         for (int i = 0; i < 3; ++i) {
           fake.script("GET " + std::string(kSignRoute) + blob.object_key,
                         ScriptedReply{200, {}, std::string(600, 'x'), 0, true});
         }
       },
       1, "NETWORK"},
  };
  std::uint32_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = new_uuid_v7_text();
    // The cases use seeds 21 to 24.
    const FakeBlob blob = fake.blobs().put_blob(account, text_of(picture(++seed)));
    Json record = wire_entry(entry, "moment", "present");
    const Json p = projection(blob, entry, "image/png");
    record["attachments"].push_back(p);
    // The fault is set up before the record exists in the fake, so the very first download meets
    // it.
    c.arrange(blob);
    // The file count is taken before the run so the check after it sees that nothing was added.
    const std::size_t files = attachment_files();
    fake.clear_requests();
    ASSERT_TRUE(fake.put_record(account, record));
    sync();  // the run itself succeeds: the failure is the attachment's
    EXPECT_EQ(requests_of("POST", kSignRoute).size(), c.signs);
    // Not cached, one attempt spent, and the case's error.
    EXPECT_EQ(row("SELECT cached, attempts, error FROM cloud_attachment_remote WHERE id = " +
                  sql_quote(p["id"].get<std::string>())),
              "0|1|" + c.error);
    EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE id = " + sql_quote(p["id"].get<std::string>())), 0);
    EXPECT_EQ(attachment_files(), files);
  }
}

// Each scripted reply on signing or fetching maps to a retry, a token refresh or a recorded error
// with a back-off.
TEST_F(AttachmentTransfer, StorageRepliesBecomeRetriesRefreshesOrRecordedFailures) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ScriptedReply>> replies;  // "sign" or "fetch", in order
    std::size_t signs;
    std::size_t refreshes;
    std::string error;  // recorded on the row; "" when the photo arrives
    std::int64_t min_wait_ms = 0;
  };
  // Builds a reply with the given status, body and headers, leaving the other fields at their
  // defaults.
  const auto reply = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  };
  // A 401 on signing triggers one refresh at /auth/v1/token; the second signing succeeds and the
  // photo arrives.
  const std::vector<Case> cases = {
      {"a 401 on signing: one refresh, then the photo", {{"sign", reply(401, R"({"error":"Unauthorized"})")}}, 2, 1,
       ""},
      {"503 three times: the call's retries, then CLOUD_REQUEST_FAILED",
       {{"sign", reply(503, "")}, {"sign", reply(503, "")}, {"sign", reply(503, "")}}, 3, 0, "CLOUD_REQUEST_FAILED"},
      {"429 asking for 30 s: no retry, the back-off waits as long",
       {{"sign", reply(429, "", {{"Retry-After", "30"}})}}, 1, 0, "TOO_MANY_ATTEMPTS", 30'000},
      {"access denied on signing", {{"sign", reply(400, R"({"code":"42501"})")}}, 1, 0, "BLOB_UNAVAILABLE"},
      {"a fetch answered 401 twice: signed again, never refreshed",
       {{"fetch", reply(401, "{}")}, {"fetch", reply(401, "{}")}}, 2, 0, "BLOB_UNAVAILABLE"},
      {"a fetch of a missing object: no second signing",
       {{"fetch", reply(400, R"({"error":"not_found","message":"Object not found"})")}}, 1, 0, "BLOB_UNAVAILABLE"},
      {"a fetch larger than 50 MiB", {{"fetch", reply(200, std::string(52428801, 'x'))}}, 1, 0,
       "BLOB_INTEGRITY_FAILED"},
  };
  // The cases use seeds 41 to 47.
  std::uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = new_uuid_v7_text();
    const ImageBytes bytes = picture(++seed);
    const FakeBlob blob = fake.blobs().put_blob(account, text_of(bytes));
    Json record = wire_entry(entry, "moment", "present");
    const Json p = projection(blob, entry, "image/png");
    record["attachments"].push_back(p);
    for (const auto& [route, scripted] : c.replies) {
      // "sign" scripts the POST to the signing route and "fetch" the GET of the signed object.
      fake.script((route == "sign" ? "POST " : "GET ") + std::string(kSignRoute) + blob.object_key, scripted);
    }
    ASSERT_TRUE(fake.put_record(account, record));
    fake.clear_requests();
    sync();
    EXPECT_EQ(requests_of("POST", kSignRoute).size(), c.signs);
    EXPECT_EQ(fake.requests_to("/auth/v1/token").size(), c.refreshes);
    const std::string id = p["id"];
    if (c.error.empty()) {
      EXPECT_EQ(local_file(id), text_of(bytes));
    } else {
      EXPECT_EQ(row("SELECT error FROM cloud_attachment_remote WHERE id = " + sql_quote(id)), c.error);
      // count reads the stored retry_at as a number; the wait must be at least the case's minimum
      // and never under 1,000 ms, so the 429 case needs 30,000.
      EXPECT_GE(count("SELECT retry_at FROM cloud_attachment_remote WHERE id = " + sql_quote(id)) - clock.now_unix_ms(),
                std::max<std::int64_t>(c.min_wait_ms, 1000));
    }
  }
}

// Whether an automatic run is due follows waiting photos: a back-off postpones it until it ends,
// and a retry time at the int64 maximum parks the edit until the user asks.
TEST_F(AttachmentTransfer, AnAutomaticSyncIsDueWhenAPhotoWaitsButNotForOneParkedUntilTheUserAsks) {
  const auto due = [this] {
    // A fresh guard for each question, used only for the sync_due call.
    CloudGuard guard(app.cloud(), &app);
    return sync_due(guard);
  };
  const std::string entry = new_uuid_v7_text();
  const FakeBlob blob = fake.blobs().put_blob(account, text_of(picture(60)));
  Json record = wire_entry(entry, "moment", "present");
  record["attachments"].push_back(projection(blob, entry, "image/png"));
  // Two refusals of the fetch make the first download fail with a back-off.
  for (int i = 0; i < 2; ++i) {
    fake.script("GET " + std::string(kSignRoute) + blob.object_key, ScriptedReply{403, {}, "{}"});
  }
  ASSERT_TRUE(fake.put_record(account, record));
  sync();
  EXPECT_FALSE(due());  // the refused photo waits for its back-off
  // 1,001 ms takes the clock past the refused photo's retry time.
  clock.advance(1'001);
  EXPECT_TRUE(due());
  // The scripted refusals are used up, so this run downloads the photo and nothing is left
  // waiting.
  sync();
  EXPECT_FALSE(due());

  const std::string moment = synced_moment();
  const std::string id = add_photo(moment, picture(61));
  // A local photo not yet uploaded makes a run due right away.
  EXPECT_TRUE(due());
  // A retry time at the int64 maximum is never reached by the clock, so the edit stops counting
  // towards an automatic run.
  exec("UPDATE cloud_attachment_edits SET error = 'ATTACHMENT_STORAGE_POLICY', retry_at = 9223372036854775807 "
       "WHERE id = " + sql_quote(id));
  EXPECT_FALSE(due());
}

// Photos of a sealed letter are neither downloaded nor shown until its unlock time, a day after
// the fixture's start, has passed.
TEST_F(AttachmentTransfer, ASealedLettersPhotosWaitUntilItOpens) {
  const std::string letter = new_uuid_v7_text();
  const ImageBytes bytes = picture(7);
  const FakeBlob blob = fake.blobs().put_blob(account, text_of(bytes));
  Json record = wire_entry(letter, "letter", "future");
  record["status"] = "sealed";
  record["unlockAt"] = kStart + kDay;
  const Json p = projection(blob, letter, "image/png");
  record["attachments"].push_back(p);
  ASSERT_TRUE(fake.put_record(account, record));
  sync();
  // No storage request, no local attachment and no visible remote row while the letter is sealed.
  EXPECT_EQ(requests("/storage/"), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_attachment_remote WHERE visible = 1"), 0);

  clock.advance(2 * kDay);
  // Two days later, with the fake's clock matched, the next run downloads the photo.
  fake.set_now_ms(clock.now_unix_ms());
  sync();
  EXPECT_EQ(local_file(p["id"]), text_of(bytes));
}

// storage_request turns a key into a request only if it is this account's canonical key,
// optionally followed by one lease segment; any other shape fails before anything is sent.
TEST_F(AttachmentTransfer, OnlyTheAccountsOwnKeysBecomeStorageAddresses) {
  // Sixty-four lowercase hex characters, the shape of a canonical digest.
  const std::string sha(64, 'a');
  const std::string mine = "user/" + account + "/attachments/" + sha;
  const std::string lease = "0190f3a0-0000-7000-8000-00000000aa01";
  const std::string other = "0190f3a0-0000-7000-8000-0000000000b0";
  // Rejected shapes: another account, uppercase hex, a trailing slash, an extra segment after the
  // lease, and ".." segments.
  const std::vector<std::pair<std::string, bool>> keys = {
      {mine, true},
      {mine + "/" + lease, true},
      {"user/" + other + "/attachments/" + sha, false},
      {"user/" + account + "/attachments/" + std::string(64, 'A'), false},
      {mine + "/", false},
      {mine + "/" + lease + "/x", false},
      {mine + "/../../../../rest/v1/rpc/x", false},
      {"user/" + account + "/attachments/../attachments/" + sha, false},
  };
  const auto account_id = parse_uuid(account);
  ASSERT_TRUE(account_id);
  for (const auto& [key, accepted] : keys) {
    SCOPED_TRACE(key);
    fake.clear_requests();
    StorageRequest request;
    request.kind = StorageKind::Sign;
    request.key = key;
    request.account_id = *account_id;
    // Called directly with a signing request and a null third argument, without a run or a guard.
    auto reply = storage_request(app.cloud(), request, nullptr);
    // An accepted key produces exactly one request to the fake; a rejected one produces none and
    // fails as BlobIntegrityFailed.
    EXPECT_EQ(fake.requests().size(), accepted ? 1u : 0u);
    if (!accepted) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), cloud_error(CloudErrorCode::BlobIntegrityFailed));
    }
  }
}

}  // namespace
}  // namespace tw::test
