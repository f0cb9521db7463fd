#pragma once
// The files behind attachments: their names, reading a source file or a stored one, and writing a new one.
//
// A stored file is named "<id>.<ext>": the attachment's canonical lower-case UUID and the extension of its
// sniffed type, directly in the generation's attachments folder. Names are always made here from our own id and
// type, never from a name that came from outside, so a stored name can be joined to the folder safely; readers
// of stored files check the name again before they join it, since the row may come from a restored or synced
// database.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_read.hpp"
#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

// The largest attachment: 50 MiB.
inline constexpr std::uint64_t kMaxAttachmentBytes = 52'428'800;

// "<id>.<extension>" and "<id>.part".
std::string attachment_file_name(std::string_view id, std::string_view extension);
std::string attachment_part_name(std::string_view id);

// True for exactly the names `attachment_file_name` makes: a canonical UUID, ".", one of the seven extensions.
bool is_attachment_file_name(std::string_view name);

// Reads a regular file whole, or at most `limit` + 1 bytes when it is longer, so that a caller can refuse an
// oversized file without holding all of it. Opens without blocking (a FIFO never stalls the reader) and checks
// the opened file itself: anything but a regular file fails with InvalidInput "not a regular file". With
// FollowLinks::No a symbolic link fails (ELOOP).
IoResult<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path, FollowLinks follow,
                                                      std::uint64_t limit);

// The whole content of a stored attachment file, for serving it. The name must be one of ours
// (`is_attachment_file_name`, else InvalidData); the file is opened without following a link and must be a
// regular file, so nothing outside the folder is read.
IoResult<std::string> read_stored_attachment_file(const std::filesystem::path& attachments_dir,
                                                  std::string_view file_name);

// A stored attachment file opened for reading, and its size when opened.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// The same checks as `read_stored_attachment_file`, but the file is only opened, for a reader elsewhere to
// stream it (the attachment scheme hands it to the web view, which reads it off the main thread).
IoResult<OpenedFile> open_stored_attachment_file(const std::filesystem::path& attachments_dir,
                                                 std::string_view file_name);

// Writes `bytes` under `final_path` by way of `part_path` in the same folder: creates `part_path` as a new file
// (AlreadyExists when one is there), writes everything, flushes it to the disk, closes it, renames it over
// `final_path` and flushes the folder. The part file is left behind on failure; the caller removes it.
IoStatus write_attachment_file(const std::filesystem::path& part_path, const std::filesystem::path& final_path,
                               std::span<const std::uint8_t> bytes);

}  // namespace tw
