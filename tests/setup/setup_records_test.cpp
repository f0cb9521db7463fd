// The install records: both written forms and the strict reader's messages.
#include <gtest/gtest.h>

#include "records.hpp"

namespace tws {
namespace {

// Builds a seal with a fixed hash, volume and index. With an id, the file id volume is
// 0xFFFFFFFFFF (1099511627775), its first id byte carries the tag and its last byte is 255, so
// each seal can be told apart in the output.
Seal seal_with(std::uint8_t tag, bool with_id) {
  Seal s;
  s.sha256 = std::string(64, 'a');
  s.volume = 7;
  s.index = 1234567890123ULL;
  if (with_id) {
    FileId id;
    id.volume = 0xFFFFFFFFFFULL;
    id.id[0] = tag;
    id.id[15] = 255;
    s.file_id = id;
  }
  return s;
}

// A manifest with every optional member set, a version with both prerelease and build parts, and a
// desktop path holding a quote and a backslash so escaping is exercised. Maintenance has no file
// id, which covers the seal form without one.
Manifest sample() {
  Manifest m;
  m.version = "1.2.3-beta.1+build.5";
  m.root = seal_with(1, true).file_id;
  m.install_id = InstallId{};
  (*m.install_id)[3] = 200;
  m.marker = seal_with(2, true);
  m.app = seal_with(3, true);
  m.maintenance = seal_with(4, false);
  m.shortcuts = {{ShortcutKind::StartMenu, "/home/u/.local/share/applications/Tarnwick.desktop", seal_with(5, true)},
                 {ShortcutKind::Desktop, "/home/u/Desk \"top\\/Tarnwick.desktop", seal_with(6, true)}};
  return m;
}

TEST(SetupRecords, RoundTripAndWrittenForms) {
  auto bytes = serialize_manifest(sample());
  ASSERT_TRUE(bytes);
  auto back = deserialize_manifest(*bytes);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, sample());
  // rfind with start 0 succeeds only at position 0, so this is a prefix check. It requires
  // two-space indentation, schema 3 first, then version and root, and the volume written as a
  // plain decimal number.
  EXPECT_EQ(bytes->rfind("{\n  \"schema\": 3,\n  \"version\": \"1.2.3-beta.1+build.5\",\n  \"root\": {\n    \"volume\": "
                         "1099511627775,\n    \"id\": [\n      1,\n      0,",
                         0),
            0u);
  EXPECT_NE(bytes->find("\\\"top\\\\/Tarnwick"), std::string::npos);
  EXPECT_NE(bytes->find("  \"maintenance\": {\n    \"sha256\": \"" + std::string(64, 'a') +
                        "\",\n    \"volume\": 7,\n    \"index\": 1234567890123\n  },"),
            std::string::npos);
  // The pretty form has no newline after the closing brace.
  EXPECT_NE(bytes->back(), '\n');

  Manifest empty = sample();
  empty.shortcuts.clear();
  // An empty list is written as [] and is the last member, directly before the closing brace.
  EXPECT_NE(serialize_manifest(empty)->find("\"shortcuts\": []\n}"), std::string::npos);

  InstallMarker marker{InstallId{}, *seal_with(9, true).file_id};
  // The marker uses the compact form with no whitespace, install_id before root.
  std::string compact = serialize_install_marker(marker);
  EXPECT_EQ(compact,
            "{\"install_id\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"root\":{\"volume\":1099511627775,\"id\":[9,0,0,0,0,0,"
            "0,0,0,0,0,0,0,0,0,255]}}");
  EXPECT_EQ(*deserialize_install_marker(compact), marker);
  // The reader also accepts the positional form [install_id, root], with whitespace between
  // elements.
  std::string array_form = "[[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0], {\"volume\":1099511627775,\"id\":[9,0,0,0,0,0,0,0,0,0,0,"
                           "0,0,0,0,255]}]";
  EXPECT_EQ(*deserialize_install_marker(array_form), marker);

  Manifest bad = sample();
  bad.shortcuts[0].path = "/bad\xff";
  // A path that is not valid UTF-8 is refused when writing, not written out as bytes.
  EXPECT_EQ(serialize_manifest(bad).error().text, "path contains invalid UTF-8 characters");
}

TEST(SetupRecords, ReaderMessages) {
  const std::string seal = "{\"sha256\":\"x\",\"volume\":1,\"index\":2}";
  const std::string tail = "\"app\":" + seal + ",\"maintenance\":" + seal;
  // Builds a schema 2 manifest that has only version, app and maintenance; extra text is placed
  // just before the closing brace.
  auto manifest_with = [&](const std::string& extra) {
    return "{\"schema\":2,\"version\":\"1.0.0\"," + tail + extra + "}";
  };
  struct Case {
    std::string input;
    std::string message_start;  // the message before " at line"
  };
  const Case cases[] = {
      {manifest_with(",\"shortcuts\":[],\"size\":1"),
       "unknown field `size`, expected one of `schema`, `version`, `root`, `install_id`, `marker`, `app`, "
       "`maintenance`, `shortcuts`"},
      {manifest_with(",\"shortcuts\":[],\"version\":\"2\""), "duplicate field `version`"},
      {manifest_with(""), "missing field `shortcuts`"},
      {manifest_with(",\"shortcuts\":[],\"install_id\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"),
       "invalid length 15, expected an array of length 16"},
      {manifest_with(",\"shortcuts\":[{\"kind\":\"startmenu\",\"path\":\"/p\",\"seal\":" + seal + "}]"),
       "unknown variant `startmenu`, expected `StartMenu` or `Desktop`"},
      {manifest_with(",\"shortcuts\":[{\"kind\":\"Desktop\",\"path\":\"/p\",\"seal\":" + seal + ",\"size\":1}]"),
       "unknown field `size`, expected one of `kind`, `path`, `seal`"},
      {"[2,\"1.0.0\",null,null,null," + seal + "," + seal + "]", "invalid length 7, expected struct Manifest with 8 elements"},
      {"{\"install_id\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"root\":{\"volume\":1,\"id\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"
       "\"size\":1}}",
       "unknown field `size`, expected `volume` or `id`"},
      {"{\"size\":1}", "unknown field `size`, expected `install_id` or `root`"},
      {manifest_with(",\"shortcuts\":[]") + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    // A case goes to the marker reader only when its install_id array starts right after the
    // opening brace (offset 2) or when it is the bare {"size":1} object. Manifest cases that add
    // install_id later go to the manifest reader.
    bool marker = c.input.find("\"install_id\":[0,0") == 2 || c.input == "{\"size\":1}";
    std::string text = marker ? deserialize_install_marker(c.input).error().text : deserialize_manifest(c.input).error().text;
    // Only the start of the message is compared, because line and column differ from case to case;
    // they must still be present.
    EXPECT_EQ(text.substr(0, c.message_start.size()), c.message_start) << c.input;
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
    EXPECT_NE(text.find(" column "), std::string::npos) << text;
  }
  // 256 does not fit in a byte, and the error names the bad value.
  auto too_big = deserialize_manifest(manifest_with(",\"shortcuts\":[],\"install_id\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,256]"));
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().text.find("256"), std::string::npos);

  // Optional members absent or null read the same; a seal skips unknown members; the kind may be a unit object.
  auto nulls = deserialize_manifest(manifest_with(",\"root\":null,\"install_id\":null,\"marker\":null,\"shortcuts\":[]"));
  auto absent = deserialize_manifest(manifest_with(",\"shortcuts\":[]"));
  ASSERT_TRUE(nulls && absent);
  EXPECT_EQ(*nulls, *absent);
  EXPECT_FALSE(absent->root || absent->install_id || absent->marker);
  // The extra "size" member, with a nested array and object, is skipped inside a seal, unlike at
  // the manifest level.
  const std::string loose_seal = "{\"sha256\":\"x\",\"size\":[1,{\"a\":null}],\"volume\":1,\"index\":2}";
  auto loose = deserialize_manifest("{\"schema\":2,\"version\":\"1.0.0\",\"app\":" + loose_seal + ",\"maintenance\":" +
                                    seal + ",\"shortcuts\":[{\"kind\":{\"StartMenu\":null},\"path\":\"/p\",\"seal\":" +
                                    seal + "}]}");
  ASSERT_TRUE(loose) << loose.error().text;
  EXPECT_EQ(loose->shortcuts[0].kind, ShortcutKind::StartMenu);
}

}  // namespace
}  // namespace tws
