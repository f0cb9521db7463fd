// The attachment records the cloud hands over (projection, promoted blob, signed address), the object keys an
// account may use, and the check that bytes are the content a projection promises.
#include "cloud/wire/attachment_records.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cloud/wire/attachment_content.hpp"
#include "cloud/wire/remote_attachment.hpp"
#include "core/sha256.hpp"
#include "support/image_samples.hpp"

namespace tw {
namespace {

using enum CloudErrorCode;

// The blob id in canonical lower-case form, the same one kProjection stores. The read cases give
// it in braces, in upper case, as a URN and as 32 bare digits.
const std::string kBlob = "0190f3a0-0000-7000-8000-0000000000b1";
// The stored projection text in the exact form serialize_remote writes: members in declaration
// order, position as 3.0, and height and clientRequestId null. with_member edits it as text,
// toggling its in-text state on every quote character.
const std::string kProjection =
    R"({"id":"a1","entryId":"e1","blobId":"0190f3a0-0000-7000-8000-0000000000b1","objectKey":"k","sha256":"ab",)"
    R"("codec":"plain","blobState":"available","kind":"image","originalName":"a.png","mime":"image/png",)"
    R"("sizeBytes":12,"width":3,"height":null,"caption":"","position":3.0,"createdAt":5,"clientRequestId":null})";

// The stored projection with the member `name` replaced by the raw JSON `value` (or removed when it is empty).
std::string with_member(const std::string& name, const std::string& value) {
  // The scan starts right after `"name":` and walks the value. A quote toggles in_text so that
  // commas and brackets inside texts are skipped, and braces and brackets raise and lower depth.
  // At depth zero, a comma or the object's closing brace ends the value and leaves end on that
  // character; for "width" the value is 3, and end stops at the comma before "height".
  const std::string key = "\"" + name + "\":";
  const std::size_t start = kProjection.find(key);
  std::size_t end = start + key.size();
  int depth = 0;
  for (bool in_text = false; end < kProjection.size(); ++end) {
    const char c = kProjection[end];
    if (c == '"') in_text = !in_text;
    if (in_text) continue;
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  // Replacing keeps the comma or brace at end, so the member's place and the text around it are
  // unchanged.
  if (!value.empty()) return kProjection.substr(0, start) + key + value + kProjection.substr(end);
  // Removing must take exactly one comma with the member. The last member, which ends at the
  // closing brace, loses the comma before its name at start - 1; any other member loses the comma
  // after its value. Removing clientRequestId, the last member, therefore yields
  // ..."createdAt":5}.
  const bool last = kProjection[end] == '}';
  return last ? kProjection.substr(0, start - 1) + kProjection.substr(end) : kProjection.substr(0, start) +
                                                                                   kProjection.substr(end + 1);
}

// Reading is strict about shape and type. A member given twice, a missing or null caption,
// sizeBytes outside the signed 64-bit range or written as 12.0 or as text, a blob id of 31 digits
// or one that is not a UUID, text after the object, and the positional array form are refused.
// Unknown members, another member order, white space around the object, a null width and a missing
// clientRequestId all read, and every refusal is the Io error.
TEST(AttachmentRecords, ProjectionsReadByShapeAndType) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // The closing brace is cut off, and a member holding a nested array and object is appended
  // before the brace is put back.
  const std::string extra = kProjection.substr(0, kProjection.size() - 1) + R"(,"foo":[1,{"x":2}]})";
  // For "members in another order", createdAt is removed and substr(1) drops the opening brace, so
  // the text is rebuilt with createdAt first.
  const std::vector<Case> cases = {
      {"as written", kProjection, true},
      {"an unknown member", extra, true},
      {"members in another order", R"({"createdAt":5,)" + with_member("createdAt", "").substr(1), true},
      {"caption given twice", kProjection.substr(0, kProjection.size() - 1) + R"(,"caption":"again"})", false},
      {"no caption", with_member("caption", ""), false},
      {"caption null", with_member("caption", "null"), false},
      {"width null", with_member("width", "null"), true},
      {"no clientRequestId", with_member("clientRequestId", ""), true},
      {"sizeBytes 2^63", with_member("sizeBytes", "9223372036854775808"), false},
      {"sizeBytes -2^63", with_member("sizeBytes", "-9223372036854775808"), true},
      {"sizeBytes 12.0", with_member("sizeBytes", "12.0"), false},
      {"sizeBytes as text", with_member("sizeBytes", R"("12")"), false},
      {"position 1e300", with_member("position", "1e300"), true},
      {"blobId in braces, upper case", with_member("blobId", R"("{0190F3A0-0000-7000-8000-0000000000B1}")"), true},
      {"blobId as a URN", with_member("blobId", R"("urn:uuid:0190f3a0-0000-7000-8000-0000000000b1")"), true},
      {"blobId of 32 digits", with_member("blobId", R"("0190f3a00000700080000000000000b1")"), true},
      {"blobId of 31 digits", with_member("blobId", R"("0190f3a00000700080000000000000b")"), false},
      {"blobId not a UUID", with_member("blobId", R"("b1")"), false},
      {"text after the object", kProjection + " {}", false},
      {"white space around it", "\n " + kProjection + " \t", true},
      {"the positional array form", R"(["a1","e1",")" + kBlob + R"(","k","ab","plain","available","image","a.png",)"
                                    R"("image/png",12,3,null,"",3.0,5,null])",
       false},
  };
  for (const Case& c : cases) {
    const auto read = parse_remote_attachment(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.name;
    if (!read) {
      EXPECT_EQ(read.error(), cloud_error(Io)) << c.name;
    }
  }
  // The braced upper-case id reads; width 3 reads as given, and both the null height and the null
  // clientRequestId become empty optionals.
  const Remote read = *parse_remote_attachment(with_member("blobId", R"("{0190F3A0-0000-7000-8000-0000000000B1}")"));
  EXPECT_EQ(read.width, 3);
  EXPECT_EQ(read.height, std::nullopt);
  EXPECT_EQ(read.client_request_id, std::nullopt);
  EXPECT_EQ(read.position, 3.0);
  // An integer position reads as the double 3.0.
  EXPECT_EQ(parse_remote_attachment(with_member("position", "3"))->position, 3.0);
}

// There are two written forms. serialize_remote gives the stored text; serialize_remote_attachment
// gives a JSON value that, once printed with json_text, lists members sorted by the bytes of their
// names.
TEST(AttachmentRecords, ProjectionsAreWrittenInBothOrders) {
  // Read from the integer 3, so that writing it back shows the position normalised to 3.0.
  Remote remote = *parse_remote_attachment(with_member("position", "3"));
  // The stored text: declaration order, the blob id canonical, 3 as "3.0", absent members null.
  EXPECT_EQ(serialize_remote(remote), kProjection);
  EXPECT_EQ(*parse_remote_attachment(serialize_remote(remote)), remote);

  // Embedded in a larger value, the members come in byte order of their names.
  remote.client_request_id = "req-0001";
  // In this order "_attachmentProjection" comes before "opType" because '_' sorts before 'o', and
  // "blobId" comes before "blobState" because 'I' sorts before 'S'.
  const Json action = {{"opType", "attachment_add"}, {"_attachmentProjection", serialize_remote_attachment(remote)}};
  EXPECT_EQ(json_text(action),
            R"({"_attachmentProjection":{"blobId":"0190f3a0-0000-7000-8000-0000000000b1","blobState":"available",)"
            R"("caption":"","clientRequestId":"req-0001","codec":"plain","createdAt":5,"entryId":"e1","height":null,)"
            R"("id":"a1","kind":"image","mime":"image/png","objectKey":"k","originalName":"a.png","position":3.0,)"
            R"("sha256":"ab","sizeBytes":12,"width":3},"opType":"attachment_add"})");

  // A position that is not finite has no JSON number: null in both forms.
  remote.position = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(serialize_remote(remote).find(R"("position":null,)"), std::string::npos);
  EXPECT_TRUE(serialize_remote_attachment(remote)["position"].is_null());
  remote.position = 0.1;
  // An ordinary finite position is written as a number, 0.1 as 0.1.
  EXPECT_NE(serialize_remote(remote).find(R"("position":0.1,)"), std::string::npos);
}

// A stored blob reads from an object with named members or from an array of exactly six values in
// table order. md5 and verified-via may be missing or null, and then stay empty. A duplicate
// member, a missing size, a size of 2^63, a non-text md5, an array of five or seven, values out of
// order, a null blob id and a bare text are refused with Io.
TEST(AttachmentRecords, BlobsReadFromObjectsAndSixValueArrays) {
  const std::string sha = std::string(64, 'a');
  // Fields in the same order as the array form: id, object key, digest, size, md5 and
  // verified-via.
  Blob full{*parse_uuid(kBlob), "user/k", sha, 12, std::string(32, 'b'), "etag"};
  Blob bare = full;
  bare.md5.reset();
  bare.verified_via.reset();
  // An open prefix ending in a comma, to which each case adds sizeBytes and the optional members;
  // the "no sizeBytes" case replaces that comma with the closing brace.
  const std::string object = R"({"blobId":")" + kBlob + R"(","objectKey":"user/k","sha256":")" + sha + R"(",)";

  struct Case {
    std::string name;
    std::string text;
    std::optional<Blob> blob;
  };
  const std::vector<Case> cases = {
      {"object", object + R"("sizeBytes":12,"md5":")" + std::string(32, 'b') + R"(","verifiedVia":"etag"})", full},
      {"object, optional members missing, one unknown", object + R"("sizeBytes":12,"extra":1})", bare},
      {"object, optional members null", object + R"("sizeBytes":12,"md5":null,"verifiedVia":null})", bare},
      {"object, blob id upper case in braces",
       R"({"blobId":"{0190F3A0-0000-7000-8000-0000000000B1}","objectKey":"user/k","sha256":")" + sha +
           R"(","sizeBytes":12})",
       bare},
      {"object, a member twice", object + R"("sizeBytes":12,"sizeBytes":12})", std::nullopt},
      {"object, no sizeBytes", object.substr(0, object.size() - 1) + "}", std::nullopt},
      {"object, sizeBytes 2^63", object + R"("sizeBytes":9223372036854775808})", std::nullopt},
      {"object, md5 a number", object + R"("sizeBytes":12,"md5":5})", std::nullopt},
      {"array", R"([")" + kBlob + R"(","user/k",")" + sha + R"(",12,")" + std::string(32, 'b') + R"(","etag"])", full},
      {"array with nulls", R"([")" + kBlob + R"(","user/k",")" + sha + R"(",12,null,null])", bare},
      {"array of five", R"([")" + kBlob + R"(","user/k",")" + sha + R"(",12,null])", std::nullopt},
      {"array of seven", R"([")" + kBlob + R"(","user/k",")" + sha + R"(",12,null,null,null])", std::nullopt},
      {"array, values out of order", R"(["user/k",")" + kBlob + R"(",")" + sha + R"(",12,null,null])", std::nullopt},
      {"array, blob id null", R"([null,"user/k",")" + sha + R"(",12,null,null])", std::nullopt},
      {"a text", R"("blob")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = parse_stored_blob(c.text);
    if (c.blob) {
      EXPECT_EQ(read, *c.blob) << c.name;
    } else {
      EXPECT_EQ(read, std::unexpected(cloud_error(Io))) << c.name;
    }
  }

  // The stored form: table order, the blob id canonical, absent members null; it reads back unchanged.
  EXPECT_EQ(serialize_blob(bare), R"({"blobId":")" + kBlob + R"(","objectKey":"user/k","sha256":")" + sha +
                                      R"(","sizeBytes":12,"md5":null,"verifiedVia":null})");
  // The full blob round-trips too, md5 and verified-via included.
  EXPECT_EQ(parse_stored_blob(serialize_blob(full)), full);
}

// Only the member spelled signedURL counts, and only as a text; the array form must hold exactly
// one value. Other spellings, null, a number, two values, an empty array and a bare text give no
// URL.
TEST(AttachmentRecords, SignedUrlsReadFromAnObjectOrAOneValueArray) {
  struct Case {
    std::string text;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {R"({"signedURL":"/object/sign/b/k?token=t","other":1})", "/object/sign/b/k?token=t"},
      {R"(["/object/sign/b/k?token=t"])", "/object/sign/b/k?token=t"},
      {R"({"signedUrl":"/x"})", std::nullopt},
      {R"({"signedURL":null})", std::nullopt},
      {R"({"signedURL":5})", std::nullopt},
      {R"(["/x","/y"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("/x")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = read_signed_url(Json::parse(c.text));
    // Mapping the result to an optional of the URL lets found and refused cases be compared in one
    // expectation.
    EXPECT_EQ(read ? std::optional(read->signed_url) : std::nullopt, c.url) << c.text;
  }
}

// A canonical key is "user/", the account id in lower case, "/attachments/" and the lower-case
// digest. It may be followed by a slash and a lower-case, unbraced, non-nil lease UUID, and
// nothing may come before it or after that.
TEST(AttachmentRecords, CanonicalObjectKeys) {
  const UuidBytes account = *parse_uuid("0190f3a0-0000-7000-8000-00000000acc1");
  const UuidBytes other_account = *parse_uuid("0190f3a0-0000-7000-8000-00000000acc2");
  const std::string sha = sha256_hex(std::string_view("content"));
  const std::string key = "user/0190f3a0-0000-7000-8000-00000000acc1/attachments/" + sha;
  const std::string lease = "0190f3a0-0000-7000-8000-0000000001ea";
  // The built key must equal the hand-written one, so canonical_object_key and the check agree on
  // one spelling.
  EXPECT_EQ(canonical_object_key(account, sha), key);

  struct Case {
    std::string name;
    std::string key;
    std::string sha;
    bool canonical;
  };
  // Upper-case copies of the digest and the lease id, showing that case matters in both places.
  std::string upper_sha = sha;
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_lease = lease;
  for (char& c : upper_lease) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"the key itself", key, sha, true},
      {"versioned by a lease id", key + "/" + lease, sha, true},
      {"versioned by an upper-case lease id", key + "/" + upper_lease, sha, false},
      {"versioned by a lease id in braces", key + "/{" + lease + "}", sha, false},
      {"versioned by the nil UUID", key + "/00000000-0000-0000-0000-000000000000", sha, false},
      {"a further part", key + "/" + lease + "/x", sha, false},
      {"a slash and nothing", key + "/", sha, false},
      {"no slash before the lease id", key + lease, sha, false},
      {"the digest in upper case", "user/0190f3a0-0000-7000-8000-00000000acc1/attachments/" + upper_sha, upper_sha,
       false},
      {"another digest", key, sha256_hex(std::string_view("other")), false},
      {"a digest of 63 digits", key.substr(0, key.size() - 1), sha.substr(0, 63), false},
      {"another account", "user/0190f3a0-0000-7000-8000-00000000acc2/attachments/" + sha, sha, false},
      {"the account in upper case", "user/0190F3A0-0000-7000-8000-00000000ACC1/attachments/" + sha, sha, false},
      {"a leading slash", "/" + key, sha, false},
  };
  for (const Case& c : cases) {
    // The digest passed in is part of the check: a key for another digest is refused even though
    // it is well formed.
    EXPECT_EQ(is_canonical_object_key(c.key, account, c.sha), c.canonical) << c.name;
  }
  // A key built for another account is canonical for that account, so the check is not tied to the
  // first one.
  EXPECT_TRUE(is_canonical_object_key(canonical_object_key(other_account, sha), other_account, sha));
}

// Bytes pass only when their size equals the promised size, their SHA-256 equals the lower-case
// digest, and the detected image format matches the promised mime exactly, letter case included.
// The result is then the format's file extension. Every refusal, including a non-image, a zero or
// negative size and a bitmap one byte over 50 MiB, carries BlobIntegrityFailed and the same
// message.
TEST(AttachmentRecords, BytesMustBeExactlyThePromisedImage) {
  const test::ImageBytes png = test::png_image(4, 3);
  const test::ImageBytes jpeg = test::jpeg_image(4, 3);
  const std::string png_sha = sha256_hex(png);
  const test::ImageBytes text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  // Bitmaps of the largest size and one byte more (a bitmap is recognised from 27 bytes on).
  test::ImageBytes largest(52'428'800, 0);
  largest[0] = 'B';
  largest[1] = 'M';
  // The same bitmap with one zero byte appended, 52,428,801 bytes, which is refused.
  test::ImageBytes too_large = largest;
  too_large.push_back(0);

  struct Case {
    std::string name;
    const test::ImageBytes* bytes;
    std::string sha;
    std::int64_t size;
    std::string mime;
    std::optional<std::string_view> extension;
  };
  std::string upper_sha = png_sha;
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"a PNG as promised", &png, png_sha, std::int64_t(png.size()), "image/png", "png"},
      {"a JPEG as promised", &jpeg, sha256_hex(jpeg), std::int64_t(jpeg.size()), "image/jpeg", "jpg"},
      {"a PNG promised as a JPEG", &png, png_sha, std::int64_t(png.size()), "image/jpeg", std::nullopt},
      {"a mime in another case", &png, png_sha, std::int64_t(png.size()), "IMAGE/PNG", std::nullopt},
      {"one byte more promised", &png, png_sha, std::int64_t(png.size()) + 1, "image/png", std::nullopt},
      {"one byte fewer promised", &png, png_sha, std::int64_t(png.size()) - 1, "image/png", std::nullopt},
      {"size 0", &png, png_sha, 0, "image/png", std::nullopt},
      {"a negative size", &png, png_sha, -1, "image/png", std::nullopt},
      {"the digest in upper case", &png, upper_sha, std::int64_t(png.size()), "image/png", std::nullopt},
      {"another digest", &png, sha256_hex(jpeg), std::int64_t(png.size()), "image/png", std::nullopt},
      {"no image", &text, sha256_hex(text), std::int64_t(text.size()), "image/png", std::nullopt},
      {"a bitmap of 50 MiB", &largest, sha256_hex(largest), 52'428'800, "image/bmp", "bmp"},
      {"a bitmap of 50 MiB and one byte", &too_large, sha256_hex(too_large), 52'428'801, "image/bmp", std::nullopt},
  };
  for (const Case& c : cases) {
    // The promised size is a signed 64-bit number, so -1 can be promised and must be refused.
    const auto result = verify_attachment_bytes(*c.bytes, c.sha, c.size, c.mime);
    if (c.extension) {
      EXPECT_EQ(result, *c.extension) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, BlobIntegrityFailed) << c.name;
    // The message is compared byte for byte, so any change to its wording must be made here too.
    EXPECT_EQ(result.error().message, "附件内容未通过校验，请检查文件。") << c.name;
  }
}

}  // namespace
}  // namespace tw
