// The asset table compiled into the program, checked against the built desktop front end it came from.
#include "app/asset_table.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "core/sha256.hpp"

#if !defined(TW_FRONTEND_DESKTOP_DIST) || !defined(TW_FRONTEND_BROWSER_DIST)
#error "TW_FRONTEND_DESKTOP_DIST and TW_FRONTEND_BROWSER_DIST name the built front ends"
#endif

namespace tw {
namespace {

namespace fs = std::filesystem;

// The fixed part of the index page's content security policy; the policy test appends script-src
// with every allowed script hash.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' tw-attachment: http://tw-attachment.localhost "
    "https://tw-attachment.localhost data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The built files by key, as the page requests them.
std::map<std::string, std::string> built_files() {
  std::map<std::string, std::string> files;
  const fs::path dist(TW_FRONTEND_DESKTOP_DIST);
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    // Keys are "/" plus the path under the dist folder with forward slashes, e.g. "/index.html".
    if (item.is_regular_file()) files["/" + fs::relative(item.path(), dist).generic_string()] = read_file(item.path());
  }
  return files;
}

// Turns the digest into a CSP hash source in base64: 32 bytes encode to 44 characters, which fit
// the 64-byte buffer together with EVP_EncodeBlock's trailing NUL.
std::string sha256_source(std::string_view bytes) {
  const auto digest =
      sha256_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  unsigned char text[64] = {};
  const int length = EVP_EncodeBlock(text, digest.data(), static_cast<int>(digest.size()));
  return "sha256-" + std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

const AssetTable& table() { return embedded::frontend_assets(); }

TEST(AssetTable, EveryBuiltFileIsFoundByItsKeyAndComesBackByteForByte) {
  const auto files = built_files();
  ASSERT_TRUE(files.contains("/index.html"));
  // The table and the dist folder must hold the same number of files, so neither has anything
  // extra.
  EXPECT_EQ(table().entries.size(), files.size());
  // Only the index page and hashed build output under /assets are expected: a name, a dash, eight
  // hash characters and one of three extensions.
  const std::regex form(R"(^/(index\.html|assets/[A-Za-z0-9_][A-Za-z0-9_.-]*-[A-Za-z0-9_-]{8}\.(js|css|woff2))$)");
  for (const auto& [key, bytes] : files) {
    EXPECT_TRUE(std::regex_match(key, form)) << key;
    const AssetEntry* entry = find_asset(table(), key);
    ASSERT_NE(entry, nullptr) << key;
    EXPECT_EQ(entry->key, key);
    auto unpacked = decompress_asset(*entry);
    ASSERT_TRUE(unpacked) << unpacked.error();
    // Decompression must reproduce the built bytes exactly.
    EXPECT_TRUE(*unpacked == bytes) << key;
  }
  // Entries must be in ascending key order.
  EXPECT_TRUE(std::is_sorted(table().entries.begin(), table().entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
}

TEST(AssetTable, KeysMatchExactlyAndCaseCounts) {
  for (const auto& entry : table().entries) {
    std::string changed(entry.key);
    // Every key has a letter after its last slash: turn the first one to the other case.
    const auto letter = std::find_if(changed.begin() + static_cast<std::ptrdiff_t>(changed.rfind('/')), changed.end(),
                                     [](unsigned char c) { return std::isalpha(c) != 0; });
    ASSERT_NE(letter, changed.end()) << entry.key;
    *letter = static_cast<char>(std::islower(static_cast<unsigned char>(*letter)) != 0
                                    ? std::toupper(static_cast<unsigned char>(*letter))
                                    : std::tolower(static_cast<unsigned char>(*letter)));
    // Changing the case of one letter, appending a character or dropping the last one must each
    // miss, so lookup is exact and case-sensitive.
    EXPECT_EQ(find_asset(table(), changed), nullptr) << changed;
    EXPECT_EQ(find_asset(table(), std::string(entry.key) + "x"), nullptr);
    EXPECT_EQ(find_asset(table(), entry.key.substr(0, entry.key.size() - 1)), nullptr);
  }
  // No normalisation takes place: an empty key, a bare slash, a missing leading slash, a query
  // string, a doubled slash, a directory and dot segments all miss.
  for (const std::string_view key : {"", "/", "index.html", "/INDEX.HTML", "/index.html?theme=dark", "//index.html",
                                     "/assets/", "/assets/../index.html", "/./index.html"}) {
    EXPECT_EQ(find_asset(table(), key), nullptr) << key;
  }
}

TEST(AssetTable, TheIndexPageCarriesThePolicyWithItsInlineScriptAndEveryScriptFile) {
  const AssetEntry* index = find_asset(table(), "/index.html");
  ASSERT_NE(index, nullptr);
  const std::string html = *decompress_asset(*index);
  // The inline scripts, exactly as they stand in the served page.
  std::vector<std::string> sources = {"'self'"};
  const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script\s*>)", std::regex::icase);
  int inline_count = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    // Scripts with a src attribute load files, which the per-file hashes below cover.
    if ((*it)[1].str().find("src=") != std::string::npos) continue;
    // Hashes the script body between the tags exactly as served, whitespace included.
    sources.push_back("'" + sha256_source((*it)[2].str()) + "'");
    ++inline_count;
  }
  EXPECT_EQ(inline_count, 1) << "the first-paint script";
  std::size_t script_files = 0;
  for (const auto& entry : table().entries) {
    if (!entry.key.ends_with(".js")) {
      if (entry.key != "/index.html") {
        // Only the index page carries a policy.
        EXPECT_TRUE(entry.policy.empty()) << entry.key;
      }
      continue;
    }
    const std::string hash = sha256_source(*decompress_asset(entry));
    // script_hashes must list the .js entries' hashes in table order, one per file.
    ASSERT_LT(script_files, table().script_hashes.size());
    EXPECT_EQ(table().script_hashes[script_files++], hash) << entry.key;
    sources.push_back("'" + hash + "'");
  }
  EXPECT_EQ(script_files, table().script_hashes.size());
  std::string expected = std::string(kPolicy) + "; script-src";
  for (const auto& source : sources) expected += " " + source;
  // Pins the length of the fixed text, so any edit to kPolicy also has to change this count.
  EXPECT_EQ(kPolicy.size(), 220u);
  EXPECT_EQ(index->policy, expected);
}

// Texts only the browser imitation holds: its global, its storage keys and its refusal.
constexpr std::string_view kImitationMarkers[] = {"__TW_MOCK__", "tw.mock.v1", "tw.mock.probe", "mock has no command"};

TEST(AssetTable, HoldsNothingOfTheBrowserImitation) {
  for (const auto& entry : table().entries) {
    // Neither the key nor the bytes of any entry may carry the browser imitation.
    EXPECT_EQ(entry.key.find("mock"), std::string_view::npos) << entry.key;
    const std::string bytes = *decompress_asset(entry);
    for (const auto marker : kImitationMarkers) {
      EXPECT_EQ(bytes.find(marker), std::string::npos) << entry.key << " holds " << marker;
    }
  }
  // The markers are real: the browser variant, built from the same sources, holds every one of them.
  for (const auto marker : kImitationMarkers) {
    // Each marker must occur in at least one built browser file, which shows that the absence
    // checked above is real.
    bool found = false;
    for (const auto& item : fs::recursive_directory_iterator(fs::path(TW_FRONTEND_BROWSER_DIST))) {
      if (item.is_regular_file() && read_file(item.path()).find(marker) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << "the browser variant lacks " << marker;
  }
}

TEST(AssetTable, ADamagedEntryIsAnErrorNotBytes) {
  const AssetEntry* index = find_asset(table(), "/index.html");
  ASSERT_NE(index, nullptr);
  AssetEntry longer = *index;
  // The decoded length must equal `size` exactly; one byte more or one fewer is refused.
  ++longer.size;
  EXPECT_FALSE(decompress_asset(longer));
  AssetEntry shorter = *index;
  --shorter.size;
  EXPECT_FALSE(decompress_asset(shorter));
  AssetEntry cut = *index;
  // A stream cut in half and bytes that are no brotli stream at all must fail too.
  cut.brotli = cut.brotli.substr(0, cut.brotli.size() / 2);
  EXPECT_FALSE(decompress_asset(cut));
  AssetEntry garbage = *index;
  garbage.brotli = "not a brotli stream at all";
  EXPECT_FALSE(decompress_asset(garbage));
}

TEST(AssetTable, ContentTypesByExtension) {
  EXPECT_EQ(asset_content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(asset_content_type("/assets/contract-Ie46eOpB.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset_content_type("/assets/index-tCHuFjQE.css"), "text/css; charset=utf-8");
  EXPECT_EQ(asset_content_type("/assets/inter-latin-Dx4kXJAl.woff2"), "font/woff2");
  // An extension outside the known set is served as generic binary data.
  EXPECT_EQ(asset_content_type("/assets/x.svg"), "application/octet-stream");
}

}  // namespace
}  // namespace tw
