#pragma once
// The embedded front end: one entry per built file, keyed by the path the page requests ("/index.html",
// "/assets/<module>-<hash>.<ext>"), holding the file as one brotli stream. The table is generated at build time
// by asset_table.mjs from the built front end; entries are sorted by key in byte order and found by exact match
// (a key differing only in case is another key, and not found).
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tw {

struct AssetEntry {
  std::string_view key;     // "/index.html" or "/assets/<module>-<8-character hash>.<js|css|woff2>"
  std::string_view brotli;  // the file's bytes as one brotli stream
  std::size_t size = 0;     // the file's size uncompressed
  // HTML pages only: the whole Content-Security-Policy header the page is served with (the application's policy
  // with a script-src of 'self' and the hashes of the page's inline scripts and of every script file).
  std::string_view policy;
};

struct AssetTable {
  std::span<const AssetEntry> entries;          // sorted by key, byte order
  std::span<const std::string_view> script_hashes;  // "sha256-<base64>" of every script file, uncompressed
};

// The entry whose key equals `key` byte for byte; null when there is none.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The entry's bytes uncompressed; the error text when the stream is damaged or its size is not the recorded one.
std::expected<std::string, std::string> decompress_asset(const AssetEntry& entry);

// The Content-Type a key is served with, by its extension ("application/octet-stream" for any other).
std::string_view asset_content_type(std::string_view key);

}  // namespace tw

namespace tw::embedded {
// The front end built into this program (generated; linked from the tw_frontend_assets library).
const AssetTable& frontend_assets();
}  // namespace tw::embedded
