/*
 * Derives thumbnail file names from attachment file names, and opens, stores and removes those
 * files in a folder beside the attachments folder. A name exists only when the part of the
 * attachment name before its first dot is a lower-case hyphenated UUID, and it takes the form
 * stem-size.extension, such as "<stem>-card.jpg". Every entry point builds names through
 * `thumbnail_file_name`, so they all agree. Storing writes a pending file, syncs it and renames it
 * into place. Removal and the sweep unlink only plain names and ignore failures.
 */
#include "db/thumbnail_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/atomic_file.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

constexpr std::array<ThumbnailSize, 1> kSizes = {ThumbnailSize::Card};
// `open_thumbnail` tries formats in this order, so JPEG wins when both files exist.
constexpr std::array<ScaledFormat, 2> kFormats = {ScaledFormat::Jpeg, ScaledFormat::Png};

std::string_view size_word(ThumbnailSize size) {
  switch (size) {
    case ThumbnailSize::Card: break;
  }
  return "card";
}

// Every format other than PNG gets the "jpg" extension.
std::string_view format_extension(ScaledFormat format) { return format == ScaledFormat::Png ? "png" : "jpg"; }

// The canonical lower-case hyphenated form only: the stored names this program makes.
bool is_canonical_uuid(std::string_view text) {
  // The form is 32 hex digits with hyphens at 8, 13, 18 and 23; upper-case hex is rejected.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_position ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The stem ends at the first dot, so "x.tar.gz" yields "x". A name with no dot, or whose first dot
// is its last character, has no thumbnail.
std::optional<std::string_view> stem_of(std::string_view attachment_file_name) {
  const auto dot = attachment_file_name.find('.');
  if (dot == std::string_view::npos || dot + 1 == attachment_file_name.size()) return std::nullopt;
  const std::string_view stem = attachment_file_name.substr(0, dot);
  if (!is_canonical_uuid(stem)) return std::nullopt;
  return stem;
}

std::string name_for(std::string_view stem, ThumbnailSize size, ScaledFormat format) {
  std::string name(stem);
  name += '-';
  name += size_word(size);
  name += '.';
  name += format_extension(format);
  return name;
}

IoStatus ensure_folder(const fs::path& folder) {
  // Mode 0700 limits the new folder to its owner; an existing entry of that name is left as it is.
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return io_fail_errno(errno);
}

}  // namespace

int thumbnail_edge(ThumbnailSize size) {
  switch (size) {
    case ThumbnailSize::Card: break;
  }
  return 480;
}

// The thumbnails folder is a sibling of the attachments folder: the parent of "/d/attachments" is
// "/d".
fs::path thumbnails_dir_beside(const fs::path& attachments_dir) {
  return attachments_dir.parent_path() / kThumbnailsFolderName;
}

std::optional<std::string> thumbnail_file_name(std::string_view attachment_file_name, ThumbnailSize size,
                                               ScaledFormat format) {
  const auto stem = stem_of(attachment_file_name);
  if (!stem) return std::nullopt;
  return name_for(*stem, size, format);
}

// A missing or empty file moves on to the next format, and the result is ENOENT when none is left.
// O_NOFOLLOW makes a symlink fail the open instead of being followed, and O_NONBLOCK stops a FIFO
// under the name from blocking; fstat then rejects anything that is not a regular file.
IoResult<OpenedThumbnail> open_thumbnail(const fs::path& thumbnails_dir, std::string_view attachment_file_name,
                                         ThumbnailSize size) {
  for (const ScaledFormat format : kFormats) {
    const auto name = thumbnail_file_name(attachment_file_name, size, format);
    // The name depends only on the stem, so a bad attachment name fails on the first format.
    if (!name) return io_fail(IoError::invalid_input("not an attachment file name"));
    const fs::path path = thumbnails_dir / *name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
      if (errno == ENOENT) continue;
      return io_fail_errno(errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return io_fail_errno(errno);
    if (!S_ISREG(info.st_mode)) return io_fail(IoError::invalid_data("not a regular file"));
    if (info.st_size == 0) continue;
    // The checked descriptor itself is returned, so the caller reads the file whose size was
    // taken.
    return OpenedThumbnail{std::move(fd), static_cast<std::uint64_t>(info.st_size), format};
  }
  return io_fail_errno(ENOENT);
}

IoStatus store_thumbnail(const fs::path& thumbnails_dir, std::string_view attachment_file_name, ThumbnailSize size,
                         const ScaledImage& image) {
  // The image's own format picks the extension, so a JPEG and a PNG of one attachment can both
  // exist.
  const auto name = thumbnail_file_name(attachment_file_name, size, image.format);
  if (!name) return io_fail(IoError::invalid_input("not an attachment file name"));
  if (auto made = ensure_folder(thumbnails_dir); !made) return made;
  // The order is write, sync, then rename, so the name goes on the file only after its bytes are
  // flushed.
  auto pending = PendingFile::create(thumbnails_dir);
  if (!pending) return io_fail(std::move(pending.error()));
  if (auto wrote = pending->write_all(std::string_view(image.bytes)); !wrote) return wrote;
  if (auto synced = pending->sync(); !synced) return synced;
  return pending->rename_to(thumbnails_dir / *name);
}

// Unlink errors, including a missing file, are ignored. A name without a valid stem returns at
// once, because no size or format can produce a thumbnail name from it.
void remove_thumbnails_of(const fs::path& thumbnails_dir, std::string_view attachment_file_name) {
  for (const ThumbnailSize size : kSizes) {
    for (const ScaledFormat format : kFormats) {
      const auto name = thumbnail_file_name(attachment_file_name, size, format);
      if (!name) return;
      // unlink, not remove: a folder under such a name is none of ours.
      (void)::unlink((thumbnails_dir / *name).c_str());
    }
  }
}

// Collects every name any listed attachment could own, then unlinks each other entry except
// folders. A folder that is missing or unreadable leaves the loop empty, and an error while
// advancing ends the sweep early.
void sweep_thumbnails(const fs::path& thumbnails_dir, const std::unordered_set<std::string>& attachment_file_names) {
  std::unordered_set<std::string> wanted;
  for (const auto& file_name : attachment_file_names) {
    for (const ThumbnailSize size : kSizes) {
      for (const ScaledFormat format : kFormats) {
        if (auto name = thumbnail_file_name(file_name, size, format)) wanted.insert(std::move(*name));
      }
    }
  }
  std::error_code ec;
  fs::directory_iterator it(thumbnails_dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (wanted.contains(name)) continue;
    std::error_code status_ec;
    // `symlink_status` does not follow links, so a link to a folder is unlinked as a link. A
    // status that cannot be read is not a directory, so the unlink is still tried.
    if (it->symlink_status(status_ec).type() == fs::file_type::directory) continue;
    (void)::unlink(it->path().c_str());
  }
}

}  // namespace tw
