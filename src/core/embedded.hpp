#pragma once
// Files compiled into the program byte for byte (see cmake/Embed.cmake).
#include <span>
#include <string_view>

namespace tw {

struct EmbeddedFile {
  std::string_view name;   // file name without folders
  std::string_view bytes;  // exact content
};

}  // namespace tw

namespace tw::embedded {

// The journal's schema scripts, sorted by file name ("0001_init.sql" first).
std::span<const EmbeddedFile> migrations();

}  // namespace tw::embedded
