#pragma once
// The thumbnails of attachment pictures: small copies that cards and lists show in place of the original.
//
// They live in the folder "thumbnails" beside a generation's "attachments" folder, one file per stored
// attachment file and size class, named "<stem>-<size class>.<jpg|png>" where the stem is the attachment file's
// name without its extension (the UUID that also names the file). A stored file's name never changes and new
// content always gets a new file (a downloaded replacement included), so a thumbnail can never show an older
// picture than the file it is named after.
//
// Thumbnails are a cache: they are made again whenever one is missing. So nothing else knows of them: the
// backup writes only the files that attachment rows name, the directory move copies only the attachments
// folder, and the cloud sends only attachments. They are removed with their attachment file (every removal of a
// queued attachment file goes through `remove_thumbnails_of`), and the start-up sweep removes every file of the
// folder that belongs to no attachment file, the leftovers of an interrupted write included.
//
// Only names this module makes are ever opened or removed, and files are opened without following links.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/image_scaling.hpp"
#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace tw {

inline constexpr std::string_view kThumbnailsFolderName = "thumbnails";

// The size classes. A card thumbnail fits within 480 by 480 pixels: twice the largest picture a card or list
// shows, for screens at twice the density.
enum class ThumbnailSize { Card };
int thumbnail_edge(ThumbnailSize size);

// The thumbnails folder of the generation whose attachments folder is `attachments_dir`.
std::filesystem::path thumbnails_dir_beside(const std::filesystem::path& attachments_dir);

// "<stem>-card.jpg" and so on; none for a name that is not "<canonical UUID>.<extension>".
std::optional<std::string> thumbnail_file_name(std::string_view attachment_file_name, ThumbnailSize size,
                                               ScaledFormat format);

struct OpenedThumbnail {
  UniqueFd fd;
  std::uint64_t size = 0;
  ScaledFormat format = ScaledFormat::Jpeg;
};

// The thumbnail of a stored attachment file, opened for reading; NotFound when there is none (yet). An empty
// file does not count: it is what a crash can leave of a write.
IoResult<OpenedThumbnail> open_thumbnail(const std::filesystem::path& thumbnails_dir,
                                         std::string_view attachment_file_name, ThumbnailSize size);

// Stores `image` as the thumbnail of the attachment file, creating the folder (owner only) when it is missing.
// Written to a temporary file, flushed and renamed into place, so a reader sees a whole thumbnail or none; two
// writers of the same thumbnail each leave a whole one. The folder is not flushed: a rename lost in a crash only
// means the thumbnail is made again.
IoStatus store_thumbnail(const std::filesystem::path& thumbnails_dir, std::string_view attachment_file_name,
                         ThumbnailSize size, const ScaledImage& image);

// Removes every thumbnail of the attachment file; a missing one is no error, other failures are ignored (the
// next start-up sweep takes what is left).
void remove_thumbnails_of(const std::filesystem::path& thumbnails_dir, std::string_view attachment_file_name);

// Removes every file of the folder that is not a thumbnail of one of `attachment_file_names`. Folders inside it
// are left alone; failures are ignored. Must not run while thumbnails are being written (start-up holds the
// storage lock exclusively; writers hold it shared).
void sweep_thumbnails(const std::filesystem::path& thumbnails_dir,
                      const std::unordered_set<std::string>& attachment_file_names);

}  // namespace tw
