/*
 * Looks up embedded assets by key, decompresses them with brotli and names their content type by
 * extension.
 */
#include "app/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace tw {

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  const auto entries = table.entries;
  // This is a binary search, so entries must be sorted by key in ascending order. lower_bound
  // finds the first entry not less than key, and an unequal one means the asset is absent.
  const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress_asset(const AssetEntry& entry) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::unexpected("could not create a brotli decoder for " + std::string(entry.key));
  // The output buffer has the recorded uncompressed size, and one decompression call must fill it.
  std::string out(entry.size, '\0');
  std::size_t available_in = entry.brotli.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(entry.brotli.data());
  std::size_t available_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  // The whole input is given at once, so any result other than success, including a request for
  // more output, counts as damage.
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                   &available_out, &next_out, nullptr);
  // The stream must end exactly at the recorded size and use every compressed byte.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_out != 0 || available_in != 0) {
    return std::unexpected("the embedded asset " + std::string(entry.key) + " is damaged");
  }
  return out;
}

std::string_view asset_content_type(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const auto& type : types) {
    // Suffixes are tried in table order: "app.js" matches ".js" and gets text/javascript, while
    // "font.woff" matches none and falls back to application/octet-stream.
    if (key.ends_with(type.extension)) return type.mime;
  }
  return "application/octet-stream";
}

}  // namespace tw
