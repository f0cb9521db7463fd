#pragma once
// Reading a whole small file (markers, registry values) through one descriptor.
#include <filesystem>
#include <string>

#include "platform/io_error.hpp"

namespace tw {

enum class FollowLinks { Yes, No };

// The file's bytes. With FollowLinks::No a symbolic link at `path` fails (ELOOP) instead of being read through.
// Anything but a regular file (a FIFO, a device, a folder) fails with InvalidData without being waited on.
IoResult<std::string> read_whole_file(const std::filesystem::path& path, FollowLinks follow);

}  // namespace tw
