#pragma once
// Making the thumbnails of attachment pictures (db/thumbnail_files keeps them): whether a picture needs one,
// making one from an opened file, and making the one a newly added attachment will need, in the background.
//
// A new attachment's thumbnail is made once, right after the add has answered, so that the first view of its
// entry finds it kept; the add never waits for it. Attachments that got none that way (older ones, pulled ones,
// a job cut short by the end of the process) get theirs on the first request for it, as before.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/thumbnail_files.hpp"

namespace tw {

class App;

// A picture whose stored size is known and fits within the size class needs no smaller copy.
bool fits_thumbnail(std::optional<std::int64_t> width, std::optional<std::int64_t> height, ThumbnailSize size);

// Decodes the opened attachment file `fd` (of type `mime`, stored as `file_name`), keeps its thumbnail in
// `thumbnails_dir` and opens what was kept. None on any failure: the caller shows the original.
std::optional<OpenedThumbnail> make_thumbnail(const std::filesystem::path& thumbnails_dir, int fd,
                                              std::string_view mime, std::string_view file_name, ThumbnailSize size);

// Makes the card thumbnail of attachment `id` when it needs one and none is kept. Runs in the journal's frame:
// the row is read and the file opened under the Db mutex, the picture decoded after the mutex is let go (under
// the shared storage lock only, like the attachment scheme). A missing row or file, or a picture that does not
// decode, leaves nothing behind. Returns whether a thumbnail was made.
bool make_missing_thumbnail(App& app, std::string_view id);

// Queues `make_missing_thumbnail` for `id` on the App's picture jobs and returns at once.
void queue_thumbnail(App& app, std::string id);

}  // namespace tw
