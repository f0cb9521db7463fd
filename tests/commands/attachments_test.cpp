// add_attachment, update_attachment and delete_attachment through the dispatcher: every image type stored under
// our own name with its MIME type, each refusal with its text and nothing left behind, the replay of a client
// request id, the size limit, real changes only reaching the edit queue, and the file removal after a delete
// (also when it first fails).
#include "commands/attachments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "commands/command_fixture.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"
#include "support/image_samples.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::error_json;
using test::ImageBytes;

// The exact text for any content that is not a recognised image. The refusal cases compare it
// whole, so it must match the command's message character for character.
constexpr const char* kNotAnImage = "not a supported image (PNG, JPEG, GIF, WebP, AVIF, HEIC, BMP)";

// Builds the "bytes" source: the image as an array of numbers plus a claimed file name. The
// default name ends in .png whatever the bytes are, so the tests show that the stored extension
// and MIME follow the content, not the name.
Json bytes_source(const ImageBytes& bytes, std::string_view file_name = "photo.png") {
  Json source = Json::object();
  source["type"] = "bytes";
  source["bytes"] = bytes;
  source["fileName"] = std::string(file_name);
  return source;
}

// The "path" source makes the command read the file itself, and originalName comes from that
// file's name, as holiday.gif shows below.
Json path_source(const fs::path& path) { return Json{{"type", "path"}, {"path", path.string()}}; }

// Helpers build the command arguments and read back rows and the attachments folder. ok, failure,
// call, count and exec come from CommandFixture.
class Attachments : public test::CommandFixture {
 protected:
  // Creates an entry through create_entry and returns its id. The default makes a thought; the
  // sealed-letter test passes a letter instead.
  std::string new_entry(std::string_view input = R"({"kind":"thought"})") {
    return ok("create_entry", R"({"input":)" + std::string(input) + "}")["id"].get<std::string>();
  }

  // Wraps entryId, source and any extra members (caption, clientRequestId, or a stray field a
  // refusal case needs) into {"input": {...}}. The extras are copied in last, so an extra named
  // entryId or source would replace the one given.
  static std::string add_args(std::string_view entry_id, const Json& source, Json extra = Json::object()) {
    Json input = Json::object();
    input["entryId"] = std::string(entry_id);
    input["source"] = source;
    for (auto& [key, value] : extra.items()) input[key] = value;
    return json_text(Json{{"input", input}});
  }

  // Expects success, since ok fails the test on any refusal.
  OrderedJson add(std::string_view entry_id, const Json& source, Json extra = Json::object()) {
    return ok("add_attachment", add_args(entry_id, source, std::move(extra)));
  }

  // The patch is spliced in as raw text, so tests can send an array form, a bare string or other
  // JSON the reader must refuse.
  OrderedJson update(std::string_view id, std::string_view patch) {
    return ok("update_attachment", R"({"id":")" + std::string(id) + R"(","patch":)" + std::string(patch) + "}");
  }

  // A SQL NULL reads as the text <null>, so a missing value cannot match an empty string.
  std::string text(const std::string& sql) { return query_text(sql, "<null>"); }

  // Each recorded change gets a fresh generation. Comparing it before and after a call shows
  // whether an edit was queued.
  std::string generation(std::string_view id) {
    return text("SELECT generation FROM cloud_attachment_edits WHERE id = '" + std::string(id) + "'");
  }

  // If the lock cannot be taken, the test is marked failed and an empty path comes back.
  fs::path attachments_dir() {
    auto guard = lock_connection(db());
    EXPECT_TRUE(guard);
    return guard ? guard->attachments_dir() : fs::path();
  }

  // Sorted, so the counts and the .part scan do not depend on directory order.
  std::vector<std::string> stored_files() {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(attachments_dir())) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Binary mode, so the bytes compare exactly with what was sent.
  static ImageBytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ImageBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // An empty vector gives an empty file, which the "empty file" refusal needs.
  static void write_file(const fs::path& path, const ImageBytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(Attachments, EachImageTypeIsStoredUnderItsIdWithItsExtensionAndMime) {
  const std::string entry = new_entry();
  const std::int64_t outbox_before = count("SELECT count(*) FROM cloud_outbox");
  struct Case {
    const char* ext;
    const char* mime;
    ImageBytes bytes;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
  };
  // Twenty-seven bytes starting with BM are accepted with an unknown size. The refusal test shows
  // that twenty-six such bytes are not, so the boundary lies between those lengths.
  ImageBytes bmp_27(27, 0);
  bmp_27[0] = 'B';
  bmp_27[1] = 'M';  // no info header: a BMP whose size is unknown
  // The second jpg case is only four leading bytes: enough to be recognised as JPEG, too few to
  // read a size, so width and height come back null.
  const Case cases[] = {
      {"png", "image/png", test::png_image(2, 3), 2, 3},
      {"jpg", "image/jpeg", test::jpeg_image(40, 30), 40, 30},
      {"jpg", "image/jpeg", ImageBytes{0xFF, 0xD8, 0xFF, 0xE0}, std::nullopt, std::nullopt},
      {"gif", "image/gif", test::gif_image(5, 6), 5, 6},
      {"webp", "image/webp", test::webp_vp8x_image(7, 8), 7, 8},
      {"bmp", "image/bmp", test::bmp_image(9, 10), 9, 10},
      {"bmp", "image/bmp", bmp_27, std::nullopt, std::nullopt},
      {"heic", "image/heic", test::heif_image("mif1", 110, 120), 110, 120},
      {"avif", "image/avif", test::heif_image("avif", 130, 140), 130, 140},
  };
  // Each add on the same entry takes the next whole position after 1, which this counter follows.
  double position = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(position));
    // The blanks around the name test trimming: originalName comes back as "photo.png".
    const OrderedJson added = add(entry, bytes_source(c.bytes, "  photo.png "));
    const std::string id = added["id"].get<std::string>();
    EXPECT_TRUE(is_canonical_uuid(id));
    // The stored name is the new UUID plus the extension of the detected type. The supplied name
    // plays no part.
    const std::string file_name = id + "." + c.ext;
    EXPECT_EQ(added["entryId"], entry);
    EXPECT_EQ(added["kind"], "image");
    EXPECT_EQ(added["path"], (attachments_dir() / file_name).string());
    EXPECT_EQ(added["originalName"], "photo.png");
    EXPECT_EQ(added["mime"], c.mime);
    EXPECT_EQ(added["sizeBytes"], c.bytes.size());
    EXPECT_EQ(added["width"], c.width ? OrderedJson(*c.width) : OrderedJson());
    EXPECT_EQ(added["height"], c.height ? OrderedJson(*c.height) : OrderedJson());
    EXPECT_EQ(added["caption"], "");
    EXPECT_EQ(added["position"], position);
    EXPECT_EQ(added["createdAt"], kStart);
    EXPECT_EQ(file_bytes(attachments_dir() / file_name), c.bytes);
    const std::string where = " FROM attachments WHERE id = '" + id + "'";
    EXPECT_EQ(text("SELECT file_name" + where), file_name);
    // The digest is taken over exactly the bytes sent.
    EXPECT_EQ(text("SELECT sha256" + where), sha256_hex(std::span<const std::uint8_t>(c.bytes)));
    EXPECT_EQ(text("SELECT coalesce(client_request_id, '<none>')" + where), "<none>");
    // Queued for the upload from nothing: a fresh generation, no retry state, no cloud projection to start from.
    EXPECT_TRUE(is_canonical_uuid(generation(id)));
    EXPECT_EQ(count("SELECT count(*) FROM cloud_attachment_edits WHERE id = '" + id + "' AND entry_id = '" + entry +
                    "' AND attempts = 0 AND retry_at = 0 AND error IS NULL AND base_projection IS NULL"),
              1);
    position += 1;
  }
  // One final file per attachment and no part file left over.
  EXPECT_EQ(stored_files().size(), std::size(cases));
  for (const std::string& name : stored_files()) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  // The entry itself did not change, and nothing went to the outbox.
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE id = '" + entry + "' AND revision = 1 AND updated_at = " +
                  std::to_string(kStart)),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), outbox_before);
}

TEST_F(Attachments, CaptionPathSourceAndNextPosition) {
  const std::string entry = new_entry();
  const fs::path source = dir / "holiday.gif";
  write_file(source, test::gif_image(3, 4));
  const OrderedJson first = add(entry, path_source(source), Json{{"caption", "beach"}});
  EXPECT_EQ(first["originalName"], "holiday.gif");
  EXPECT_EQ(first["caption"], "beach");
  EXPECT_EQ(first["mime"], "image/gif");
  // The next position follows the largest, not the count.
  exec("UPDATE attachments SET position = 7.5 WHERE id = '" + first["id"].get<std::string>() + "'");
  // A null caption counts as no caption and is stored as the empty string.
  const OrderedJson second = add(entry, bytes_source(test::png_image(1, 1)), Json{{"caption", nullptr}});
  // After the move the largest position is 7.5, so this add gets 7.5 + 1 = 8.5. Counting the rows
  // would have given 3.
  EXPECT_EQ(second["position"], 8.5);
  EXPECT_EQ(second["caption"], "");
  // The array form: all four members in order.
  const OrderedJson third = ok(
      "add_attachment",
      json_text(Json{{"input", Json::array({entry, bytes_source(test::png_image(1, 1), "a.png"), "c", nullptr})}}));
  EXPECT_EQ(third["caption"], "c");
  // 8.5 + 1 from the previous add.
  EXPECT_EQ(third["position"], 9.5);
}

// Every case must be refused. Afterwards the test checks that none left a row, a queued edit or a
// file.
TEST_F(Attachments, RefusalsAnswerTheirTextAndLeaveNothingBehind) {
  const std::string entry = new_entry();
  const fs::path folder = dir / "a folder";
  fs::create_directory(folder);
  const fs::path empty_file = dir / "empty.png";
  write_file(empty_file, {});
  ImageBytes text;
  test::put(text, "hello, this is plain text");
  ImageBytes riff_11;
  // Eleven bytes that begin like a RIFF file but are too short to be accepted as an image.
  test::put(riff_11, "RIFF0000WEB");
  // One byte shorter than the 27-byte BMP that is accepted above.
  ImageBytes bmp_26(26, 0);
  bmp_26[0] = 'B';
  bmp_26[1] = 'M';
  struct Case {
    const char* name;
    std::string args;
    std::string code;
    std::string message;  // a prefix for the reader's "json: " texts
  };
  // Messages from the JSON reader carry detail after the fixed part. Expected texts that start
  // with this prefix are matched as prefixes; all others must match exactly.
  const std::string json_prefix = "json: ";
  const Case cases[] = {
      {"text", add_args(entry, bytes_source(text)), "INVALID_INPUT", kNotAnImage},
      {"11-byte RIFF", add_args(entry, bytes_source(riff_11)), "INVALID_INPUT", kNotAnImage},
      {"26-byte BM", add_args(entry, bytes_source(bmp_26)), "INVALID_INPUT", kNotAnImage},
      {"empty bytes", add_args(entry, bytes_source({})), "INVALID_INPUT", "empty file"},
      {"empty file", add_args(entry, path_source(empty_file)), "INVALID_INPUT", "empty file"},
      {"blank file name", add_args(entry, bytes_source(test::png_image(1, 1), " \t\u3000")), "INVALID_INPUT",
       "bytes need a fileName"},
      {"folder", add_args(entry, path_source(folder)), "INVALID_INPUT", "path is not a file"},
      {"missing file", add_args(entry, path_source(dir / "missing.png")), "IO",
       "io: No such file or directory (os error 2)"},
      {"unknown entry", add_args("nope", bytes_source(test::png_image(1, 1))), "NOT_FOUND", "entry nope"},
      // The request key is checked before the source is looked at.
      {"short request id", add_args(entry, path_source(dir / "missing.png"), Json{{"clientRequestId", "1234567"}}),
       "INVALID_INPUT", "clientRequestId must be 8–128 chars"},
      {"source type file", add_args(entry, Json{{"type", "file"}, {"path", "x"}}), "INVALID_INPUT",
       "json: unknown variant `file`, expected `bytes` or `path`"},
      {"no source type", add_args(entry, Json{{"path", "x"}}), "INVALID_INPUT", "json: missing field `type`"},
      {"extra member", add_args(entry, bytes_source(test::png_image(1, 1)), Json{{"width", 3}}), "INVALID_INPUT",
       json_prefix + "unknown field `width`"},
      {"extra source member", add_args(entry, Json{{"type", "path"}, {"path", "x"}, {"bytes", Json::array()}}),
       "INVALID_INPUT", json_prefix + "unknown field `bytes`"},
      {"byte 256", add_args(entry, Json{{"type", "bytes"}, {"bytes", {0x89, 256}}, {"fileName", "a"}}), "INVALID_INPUT",
       "json: invalid value: integer `256`, expected u8"},
      {"byte -1", add_args(entry, Json{{"type", "bytes"}, {"bytes", {0x89, -1}}, {"fileName", "a"}}), "INVALID_INPUT",
       "json: invalid value: integer `-1`, expected u8"},
      {"byte 1.0", add_args(entry, Json{{"type", "bytes"}, {"bytes", {1.0}}, {"fileName", "a"}}), "INVALID_INPUT",
       "json: invalid type: floating point"},
      {"no file name", add_args(entry, Json{{"type", "bytes"}, {"bytes", {1}}}), "INVALID_INPUT",
       "json: missing field `fileName`"},
      {"short array form", json_text(Json{{"input", Json::array({entry, bytes_source({1})})}}), "INVALID_INPUT",
       "json: invalid length 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // call returns the raw answer. When resolved is false, json holds the error object with its
    // code and message.
    const Answer answer = call("add_attachment", c.args);
    ASSERT_FALSE(answer.resolved) << answer.json;
    const Json error = Json::parse(answer.json);
    EXPECT_EQ(error["code"], c.code);
    const std::string message = error["message"].get<std::string>();
    if (c.message.starts_with(json_prefix)) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  // Checked once after all cases, so any single refusal that wrote something fails here.
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_attachment_edits"), 0);
  EXPECT_TRUE(stored_files().empty());
}

// 52'428'800 is 50 × 1024 × 1024. A file of exactly that size is accepted, and one byte more is
// refused.
TEST_F(Attachments, FiftyMebibytesIsTheLimit) {
  const std::string entry = new_entry();
  const fs::path at_limit = dir / "big.png";
  write_file(at_limit, test::png_image(1, 1));
  // resize_file pads the PNG with zero bytes. The padded file still passes as an image and reports
  // the full size.
  fs::resize_file(at_limit, 52'428'800);
  EXPECT_EQ(add(entry, path_source(at_limit))["sizeBytes"], 52'428'800);

  const fs::path over = dir / "bigger.png";
  write_file(over, test::png_image(1, 1));
  fs::resize_file(over, 52'428'801);
  EXPECT_EQ(failure("add_attachment", add_args(entry, path_source(over))),
            error_json("INVALID_INPUT", "file is larger than 50 MB"));

  // Bytes are checked by their count too (the path check above runs on the metadata, before reading).
  ImageBytes bytes = test::png_image(1, 1);
  bytes.resize(52'428'801);
  // The transaction is called directly with oversized bytes, so the test holds the connection lock
  // itself.
  auto guard = lock_connection(db());
  ASSERT_TRUE(guard);
  // Built in C++ with the last two members, caption and request id among them, left empty.
  AddAttachmentInput input{entry, AttachmentSource{AttachmentSource::Bytes{std::move(bytes), "big.png"}}, {}, {}};
  auto refused = add_attachment_tx(guard->conn(), guard->attachments_dir(), input, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::invalid_input("file is larger than 50 MB"));
  // A refused add must not leave a transaction open on the shared connection.
  EXPECT_FALSE(guard->conn().in_transaction());
}

TEST_F(Attachments, ClientRequestIdReplaysTheFirstAddOfThatEntry) {
  const std::string entry = new_entry();
  const std::string other = new_entry();
  const Json key = {{"clientRequestId", "request-0001"}};
  const OrderedJson first = add(entry, bytes_source(test::png_image(1, 1)), key);
  const std::string id = first["id"].get<std::string>();
  const std::string first_generation = generation(id);
  // With the clock moved, any new row would carry a later createdAt. The replay equalling the
  // first answer therefore shows the stored row came back.
  clock.advance(1000);

  // Other bytes, another caption: the stored attachment as it is, and nothing written.
  const OrderedJson again = add(entry, bytes_source(test::gif_image(2, 2)), Json{{"clientRequestId", "request-0001"},
                                                                                  {"caption", "ignored"}});
  EXPECT_EQ(again, first);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 1);
  EXPECT_EQ(stored_files().size(), 1u);
  EXPECT_EQ(generation(id), first_generation);

  // The key is unique per entry only.
  const OrderedJson elsewhere = add(other, bytes_source(test::png_image(1, 1)), key);
  EXPECT_NE(elsewhere["id"], first["id"]);

  // 128 characters of three bytes each are within the limit.
  std::string long_key;
  // 128 characters of three bytes each make 384 bytes. That this passes shows the 8–128 limit
  // counts characters, not bytes.
  for (int i = 0; i < 128; ++i) long_key += "\u4e2d";
  add(entry, bytes_source(test::png_image(1, 1)), Json{{"clientRequestId", long_key}});

  // Once the attachment is gone its key is free again.
  ok("delete_attachment", R"({"id":")" + id + R"("})");
  const OrderedJson fresh = add(entry, bytes_source(test::png_image(1, 1)), key);
  EXPECT_NE(fresh["id"], first["id"]);
}

TEST_F(Attachments, TrashedEntriesAndSealedLettersRefuseEveryChange) {
  const std::string thought = new_entry();
  const std::string letter = new_entry(R"({"kind":"letter"})");
  const Json key = {{"clientRequestId", "request-0001"}};
  const std::string in_thought = add(thought, bytes_source(test::png_image(1, 1)), key)["id"].get<std::string>();
  const std::string in_letter = add(letter, bytes_source(test::png_image(1, 1)), key)["id"].get<std::string>();
  // Trash the thought and seal the letter directly in the table. The letter's unlock time is one
  // second after the start.
  exec("UPDATE entries SET deleted_at = " + std::to_string(kStart) + " WHERE id = '" + thought + "'");
  exec("UPDATE entries SET status = 'sealed', unlock_at = " + std::to_string(kStart + 1000) + " WHERE id = '" +
       letter + "'");
  // Long after the unlock time, and even once opened: the status alone decides.
  clock.advance(60'000);
  exec("UPDATE entries SET opened_at = " + std::to_string(kStart + 2000) + " WHERE id = '" + letter + "'");
  // A snapshot of every generation. It must be unchanged at the end, proving no refused call
  // queued an edit.
  const std::string generations = text("SELECT group_concat(generation) FROM cloud_attachment_edits");

  struct Case {
    std::string entry;
    std::string attachment;
    std::string error;
  };
  const Case cases[] = {
      {thought, in_thought, error_json("TRASHED", "entry " + thought + " is in the trash")},
      {letter, in_letter, error_json("SEALED", "a sealed letter's attachments can't change")},
  };
  // Each of the three commands is refused with the same error for the same entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // A replay of the same key is refused too: the entry is checked before the key.
    EXPECT_EQ(failure("add_attachment", add_args(c.entry, bytes_source(test::png_image(1, 1)), key)), c.error);
    EXPECT_EQ(failure("update_attachment", R"({"id":")" + c.attachment + R"(","patch":{"caption":"x"}})"), c.error);
    EXPECT_EQ(failure("delete_attachment", R"({"id":")" + c.attachment + R"("})"), c.error);
  }
  // Both captions stay empty and both files stay in place.
  EXPECT_EQ(count("SELECT count(*) FROM attachments WHERE caption = ''"), 2);
  EXPECT_EQ(stored_files().size(), 2u);
  EXPECT_EQ(text("SELECT group_concat(generation) FROM cloud_attachment_edits"), generations);
}

TEST_F(Attachments, UpdateRecordsAnEditOnlyForARealChange) {
  const std::string entry = new_entry();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(add(entry, bytes_source(test::png_image(1, 1)))["id"].get<std::string>());
  }
  const std::string& a = ids[0];
  // Gives every queued edit a failed-retry state. A real change then visibly clears it, and a
  // no-op visibly leaves it.
  exec("UPDATE cloud_attachment_edits SET attempts = 3, retry_at = 99, error = 'upload failed'");

  // Nothing changes: the attachment as it was, and no new generation.
  const std::string g0 = generation(a);
  // An empty patch returns the attachment unchanged and serves as the baseline.
  const OrderedJson before = update(a, "{}");
  // A null caption means "leave it", unlike the empty string further down, which clears it.
  EXPECT_EQ(update(a, R"({"caption":null})"), before);
  // The adds gave positions 1, 2 and 3, so setting ids[1] to 2 changes nothing. The attempts check
  // after it confirms no row's retry state was reset.
  EXPECT_EQ(update(ids[1], R"({"position":2})")["position"], 2.0);
  EXPECT_EQ(generation(a), g0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_attachment_edits WHERE attempts = 3"), 3);

  // A new caption: a new generation and the retry state cleared.
  EXPECT_EQ(update(a, R"({"caption":"sunset"})")["caption"], "sunset");
  const std::string g1 = generation(a);
  EXPECT_NE(g1, g0);
  EXPECT_EQ(count("SELECT count(*) FROM cloud_attachment_edits WHERE id = '" + a +
                  "' AND attempts = 0 AND retry_at = 0 AND error IS NULL"),
            1);
  // The same caption again is not a real change, so the generation stays g1.
  EXPECT_EQ(update(a, R"({"caption":"sunset"})")["caption"], "sunset");
  EXPECT_EQ(generation(a), g1);

  // A position between the second and the third moves it there in the entry's order.
  EXPECT_EQ(update(a, R"({"position":2.5})")["position"], 2.5);
  EXPECT_NE(generation(a), g1);
  const OrderedJson listed = ok("get_entry", R"({"id":")" + entry + R"("})")["attachments"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], ids[1]);
  EXPECT_EQ(listed[1]["id"], a);
  EXPECT_EQ(listed[2]["id"], ids[2]);

  // The empty caption clears it; the array form sets caption, then position.
  const std::string g2 = generation(a);
  EXPECT_EQ(update(a, R"({"caption":""})")["caption"], "");
  EXPECT_NE(generation(a), g2);
  // Array form: caption first, then position.
  const OrderedJson both = update(a, R"(["pier", 4])");
  EXPECT_EQ(both["caption"], "pier");
  EXPECT_EQ(both["position"], 4.0);
  // A one-member array with null leaves the caption as it was.
  EXPECT_EQ(update(a, R"([null])")["caption"], "pier");
  // The revision and time of the entry never move.
  EXPECT_EQ(count("SELECT count(*) FROM entries WHERE revision = 1 AND updated_at = " + std::to_string(kStart)), 1);
}

TEST_F(Attachments, UpdateRefusals) {
  const std::string entry = new_entry();
  const std::string id = add(entry, bytes_source(test::png_image(1, 1)))["id"].get<std::string>();
  const std::string g0 = generation(id);
  // Each patch is malformed for the reader: a null or text position, an unknown field, a numeric
  // caption, a three-member array, and a bare string.
  for (const char* patch : {R"({"position":null})", R"({"position":"2"})", R"({"kind":"image"})",
                            R"({"caption":3})", R"(["a", 1, 2])", R"("caption")"}) {
    SCOPED_TRACE(patch);
    const Json error = Json::parse(failure("update_attachment", R"({"id":")" + id + R"(","patch":)" + patch + "}"));
    EXPECT_EQ(error["code"], "INVALID_INPUT");
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("json: ")) << error;
  }
  // An unknown id gives NOT_FOUND for both update and delete.
  EXPECT_EQ(failure("update_attachment", R"({"id":"nope","patch":{}})"), error_json("NOT_FOUND", "attachment nope"));
  EXPECT_EQ(failure("delete_attachment", R"({"id":"nope"})"), error_json("NOT_FOUND", "attachment nope"));

  // JSON cannot carry a non-finite number, but the transaction refuses one all the same.
  auto guard = lock_connection(db());
  ASSERT_TRUE(guard);
  // NaN and infinity can only reach the transaction from C++ callers, which is why it is called
  // directly here.
  for (double position : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto refused = update_attachment_tx(guard->conn(), guard->attachments_dir(), id,
                                        AttachmentPatch{std::nullopt, position}, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::invalid_input("position must be a finite number"));
  }
  // After the refusals the position is still 1.0, as the first add left it.
  EXPECT_EQ(sql::query_int(guard->conn(), "SELECT count(*) FROM attachments WHERE position = 1.0"), 1);
  // The result is checked at both levels, query success and a non-null value, before the
  // generation is compared.
  auto unchanged = sql::query_opt_text(guard->conn(), "SELECT generation FROM cloud_attachment_edits");
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_EQ(**unchanged, g0);
}

TEST_F(Attachments, DeleteRemovesRowAndFileAndQueuesTheEdit) {
  const std::string entry = new_entry();
  const OrderedJson added = add(entry, bytes_source(test::png_image(1, 1)));
  const std::string id = added["id"].get<std::string>();
  const std::string g0 = generation(id);
  const OrderedJson answer = ok("delete_attachment", R"({"id":")" + id + R"("})");
  // A successful delete answers null.
  EXPECT_TRUE(answer.is_null());
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  // attachment_deletes holds file removals still to do. It is empty once the file has gone.
  EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes"), 0);
  EXPECT_TRUE(stored_files().empty());
  // The edit outlives the row, so the transfer learns of the deletion.
  EXPECT_TRUE(is_canonical_uuid(generation(id)));
  EXPECT_NE(generation(id), g0);
  // A second delete of the same id finds nothing.
  EXPECT_EQ(failure("delete_attachment", R"({"id":")" + id + R"("})"), error_json("NOT_FOUND", "attachment " + id));
}

TEST_F(Attachments, DeleteWhoseFileCannotGoFinishesOnTheNextCall) {
  const std::string entry = new_entry();
  const OrderedJson added = add(entry, bytes_source(test::png_image(1, 1)));
  const std::string id = added["id"].get<std::string>();
  const fs::path file = added["path"].get<std::string>();
  // A folder under the file's name cannot be unlinked.
  fs::remove(file);
  fs::create_directory(file);
  // The row is already gone but the file could not be removed. The call answers IO and leaves a
  // pending row naming the attachment.
  const Json error = Json::parse(failure("delete_attachment", R"({"id":")" + id + R"("})"));
  EXPECT_EQ(error["code"], "IO");
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes WHERE attachment_id = '" + id + "'"), 1);

  // With a plain file back in place, the pending row lets the next delete of the same id succeed:
  // it removes the file and the pending row. Only after that does the id count as unknown.
  fs::remove(file);
  write_file(file, test::png_image(1, 1));
  EXPECT_TRUE(ok("delete_attachment", R"({"id":")" + id + R"("})").is_null());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(count("SELECT count(*) FROM attachment_deletes"), 0);
  EXPECT_EQ(failure("delete_attachment", R"({"id":")" + id + R"("})"), error_json("NOT_FOUND", "attachment " + id));
}

TEST_F(Attachments, AMovePendingRefusesAndWritesNothing) {
  const std::string entry = new_entry();
  // While a data directory move is pending, the add is refused with the conflict text until
  // clear_migrating.
  db().set_migrating();
  EXPECT_EQ(failure("add_attachment", add_args(entry, bytes_source(test::png_image(1, 1)))),
            error_json("CONFLICT", "正在迁移数据目录或等待重启，请稍后再试。"));
  db().clear_migrating();
  // The refused add wrote no row and no file.
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  EXPECT_TRUE(stored_files().empty());
}

}  // namespace
}  // namespace tw
