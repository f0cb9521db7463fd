// The tw-attachment scheme handler: a visible attachment answered whole with its headers, and the same plain 404
// for every other request: other methods, ids that are not UUIDs or not canonical, paths that try to leave the
// folder, hidden attachments, missing files, stored names that are not ours, and a pending directory move.
// Then a thumbnail's life: made after the add (or on the first request that asks for one when there is none),
// kept and served again, removed with its attachment, never in an exported archive; and the original in its
// place when a picture does not decode.
#include "app/attachment_scheme.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "commands/command_fixture.hpp"
#include "db/thumbnail_files.hpp"
#include "platform/paths.hpp"
#include "support/image_samples.hpp"
#include "support/picture_samples.hpp"
#include "support/zip_layout.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kBaseHeaders = {{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}};

// What the web view would read from the handed-over file: `size` bytes from its start.
std::string body_of(const AttachmentResponse& response) {
  std::string bytes(response.size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(response.file.get(), bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(done));
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

class AttachmentScheme : public test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    entry = ok("create_entry", R"({"input":{"kind":"letter"}})")["id"].get<std::string>();
    image = test::png_image(4, 3);
    Json source = {{"type", "bytes"}, {"bytes", image}, {"fileName", "a.png"}};
    const OrderedJson added =
        ok("add_attachment", json_text(Json{{"input", {{"entryId", entry}, {"source", source}}}}));
    id = added["id"].get<std::string>();
    file = added["path"].get<std::string>();
  }

  AttachmentResponse get(const std::string& path) { return serve_attachment_request(app, "GET", path); }

  void expect_served(const AttachmentResponse& response) {
    EXPECT_EQ(response.status, 200);
    Headers headers = kBaseHeaders;
    headers.emplace_back("content-type", "image/png");
    EXPECT_EQ(response.headers, headers);
    EXPECT_EQ(response.mime, "image/png");
    EXPECT_EQ(body_of(response), std::string(image.begin(), image.end()));
  }

  static void expect_not_found(const AttachmentResponse& response) {
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.headers, kBaseHeaders);
    EXPECT_EQ(response.mime, "");
    EXPECT_FALSE(response.file);
    EXPECT_EQ(response.size, 0u);
  }

  std::string entry;
  std::string id;
  fs::path file;
  test::ImageBytes image;
};

TEST_F(AttachmentScheme, AVisibleAttachmentIsServedWholeWithItsHeaders) {
  expect_served(get("/" + id));
  expect_served(get("//" + id));
  // An entry in the trash still shows its images.
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart));
  expect_served(get("/" + id));
}

TEST_F(AttachmentScheme, EveryOtherRequestIsTheSamePlainNotFound) {
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = id;
  std::erase(simple, '-');
  const struct {
    const char* method;
    std::string path;
  } cases[] = {
      {"HEAD", "/" + id},
      {"POST", "/" + id},
      {"get", "/" + id},
      {"GET", "/00000000-0000-7000-8000-000000000000"},  // a UUID that names nothing
      {"GET", "/" + upper},
      {"GET", "/" + simple},
      {"GET", "/{" + id + "}"},
      {"GET", "/urn:uuid:" + id},
      {"GET", ""},
      {"GET", "/"},
      {"GET", "/../" + id},
      {"GET", "/" + id + "/.."},
      {"GET", "/" + id + "/"},
      {"GET", "/attachments/" + id},
      {"GET", "/../tarnwick.sqlite3"},
      {"GET", "/" + id + ".png"},
      {"GET", "/%2e%2e%2f" + id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    expect_not_found(serve_attachment_request(app, c.method, c.path));
  }
}

TEST_F(AttachmentScheme, HiddenAttachmentsAreNotServed) {
  // A sealed letter hides its images until its unlock time, without being opened.
  exec("UPDATE entries SET status = 'sealed', unlock_at = " + std::to_string(kStart + 60'000));
  expect_not_found(get("/" + id));
  clock.advance(60'000);
  expect_served(get("/" + id));
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE opened_at IS NULL"), 1);

  // The cloud's attachment seal hides them while it is locked or not yet due.
  exec("INSERT INTO cloud_attachment_seals (entry_id, remote_id, revision, unlock_at, locked) VALUES ('" + entry +
       "', 'r', 1, 0, 1)");
  expect_not_found(get("/" + id));
  exec("UPDATE cloud_attachment_seals SET locked = 0, unlock_at = " + std::to_string(kStart + 120'000));
  expect_not_found(get("/" + id));
  clock.advance(60'000);
  expect_served(get("/" + id));
}

TEST_F(AttachmentScheme, OnlyOurOwnFileInTheFolderIsRead) {
  // A missing file is a 404 and the row stays.
  fs::remove(file);
  expect_not_found(get("/" + id));
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 1);

  // A link in the folder, even to an image, is not followed.
  const fs::path outside = dir / "outside.png";
  {
    std::ofstream out(outside, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  fs::create_symlink(outside, file);
  expect_not_found(get("/" + id));
  fs::remove(file);

  // A stored name that is not one of ours is never joined to the folder.
  fs::copy_file(outside, file);
  expect_served(get("/" + id));
  for (const std::string name : {"../outside.png", "../../outside.png", "outside.png", ""}) {
    SCOPED_TRACE(name);
    exec("UPDATE attachments SET file_name = '" + name + "'");
    expect_not_found(get("/" + id));
  }
}

TEST_F(AttachmentScheme, NothingIsServedWhileAMoveWaitsOrWithoutStorage) {
  db().set_migrating();
  expect_not_found(get("/" + id));
  db().clear_migrating();
  expect_served(get("/" + id));

  App bare(test::shared_runtime(), clock);
  expect_not_found(serve_attachment_request(bare, "GET", "/" + id));
}

// ---- thumbnails ----

class Thumbnails : public AttachmentScheme {
 protected:
  void SetUp() override {
    AttachmentScheme::SetUp();
    thumbnails = thumbnails_dir_beside(file.parent_path());
  }

  // Adds a picture to the entry and answers its id once the add's background work is done.
  std::string add(const test::ImageBytes& bytes, const std::string& name) {
    Json source = {{"type", "bytes"}, {"bytes", bytes}, {"fileName", name}};
    const OrderedJson added =
        ok("add_attachment", json_text(Json{{"input", {{"entryId", entry}, {"source", source}}}}));
    app.picture_jobs().wait_idle();
    return added["id"].get<std::string>();
  }

  AttachmentResponse card(const std::string& attachment) {
    return serve_attachment_request(app, "GET", "/" + attachment, "v=1&thumb=card");
  }

  std::set<std::string> kept() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(thumbnails, ec)) names.insert(item.path().filename().string());
    return names;
  }

  fs::path thumbnails;
};

TEST_F(Thumbnails, QueriesThatAskForOne) {
  EXPECT_EQ(url_query("tw-attachment://localhost/x?thumb=card#top"), "thumb=card");
  EXPECT_EQ(url_query("tw-attachment://localhost/x"), "");
  for (const char* query : {"thumb=card", "v=2&thumb=card", "thumb=card&v=2"}) {
    EXPECT_EQ(requested_thumbnail(query), ThumbnailSize::Card) << query;
  }
  for (const char* query : {"", "v=2", "thumb=cards", "thumb=", "xthumb=card", "thumb=card;"}) {
    EXPECT_EQ(requested_thumbnail(query), std::nullopt) << query;
  }
}

TEST_F(Thumbnails, MadeOnceKeptAndRemovedWithTheAttachment) {
  const std::string photo = add(test::noise_picture(1200, 900, "jpeg"), "photo.jpg");
  const std::string clip = add(test::noise_picture(600, 800, "png", /*alpha=*/true), "clip.png");

  // The add makes it, after its answer: opaque pictures as JPEG, those with alpha as PNG, within 480 by 480.
  const struct {
    std::string id;
    std::string mime;
    std::string name;
    test::PictureSize size;
  } cases[] = {{photo, "image/jpeg", photo + "-card.jpg", {480, 360}},
               {clip, "image/png", clip + "-card.png", {360, 480}}};
  for (const auto& c : cases) {
    std::ifstream in(thumbnails / c.name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(test::decoded_size(bytes), c.size) << c.name;
  }
  // Attachments that got none at their add (older ones, pulled ones) get theirs at the first request for it.
  for (const auto& c : cases) fs::remove(thumbnails / c.name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    const AttachmentResponse response = card(c.id);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.mime, c.mime);
    EXPECT_EQ(response.headers.back(), (std::pair<std::string, std::string>{"content-type", c.mime}));
    EXPECT_EQ(test::decoded_size(body_of(response)), c.size);
    EXPECT_TRUE(fs::is_regular_file(thumbnails / c.name));
  }
  EXPECT_EQ(kept(), (std::set<std::string>{photo + "-card.jpg", clip + "-card.png"}));
  // The folder is as private as the attachments.
  struct stat info {};
  ASSERT_EQ(::stat(thumbnails.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Kept: the next request serves the stored file as it is instead of decoding again.
  std::ofstream(thumbnails / (photo + "-card.jpg"), std::ios::binary | std::ios::trunc) << "kept bytes";
  EXPECT_EQ(body_of(card(photo)), "kept bytes");
  // The original without the query, and the same checks as for it.
  const AttachmentResponse original = serve_attachment_request(app, "GET", "/" + photo, "v=2");
  EXPECT_EQ(original.mime, "image/jpeg");
  EXPECT_EQ(original.size, fs::file_size(file.parent_path() / (photo + ".jpg")));
  const std::string status = query_text("SELECT status FROM entries");
  exec("UPDATE entries SET status = 'sealed', unlock_at = " + std::to_string(kStart + 60'000));
  expect_not_found(card(photo));
  exec("UPDATE entries SET status = '" + status + "', unlock_at = NULL");

  // Never in a backup: the archive carries only the attachments themselves.
  test::TempDir out_dir;
  auto out = final_path(out_dir.path());
  ASSERT_TRUE(out);
  ok("export_backup", json_text(Json{{"path", (*out / "journal.tarnwick").string()}}));
  const auto records = test::read_zip_records(*out / "journal.tarnwick");
  ASSERT_TRUE(records);
  std::set<std::string> members;
  for (const auto& m : records->members) members.insert(m.name);
  EXPECT_TRUE(members.contains("attachments/" + photo + ".jpg"));
  for (const auto& name : members) EXPECT_EQ(name.find("-card"), std::string::npos) << name;

  // Removed with the attachment.
  ok("delete_attachment", json_text(Json{{"id", photo}}));
  EXPECT_EQ(kept(), (std::set<std::string>{clip + "-card.png"}));
}

TEST_F(Thumbnails, ThePictureItselfWhenItIsSmallOrDoesNotDecode) {
  // The fixture's PNG is only headers: it does not decode. A large one like it serves its own bytes.
  const test::ImageBytes broken = test::png_image(4000, 3000);
  const std::string undecodable = add(broken, "broken.png");
  const AttachmentResponse response = card(undecodable);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.mime, "image/png");
  EXPECT_EQ(body_of(response), std::string(broken.begin(), broken.end()));
  // So does a picture that fits a card already (the fixture's own, 4 by 3), without a copy.
  expect_served(card(id));
  // Nothing was kept, not even a part of a write.
  EXPECT_TRUE(kept().empty());
}

}  // namespace
}  // namespace tw
