#include "backup/zip_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_layout.hpp"

namespace tw {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Source {
  std::string name;
  std::string data;
};

// Writes the members, streaming each in small pieces, with the given zip64 limit.
void write_zip(const std::filesystem::path& file, const std::vector<Source>& sources, std::uint64_t zip64_limit) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  StoredZipWriter zip(fd.get(), zip64_limit);
  for (const auto& source : sources) {
    ASSERT_TRUE(zip.begin_member(source.name, source.data.size()));
    for (std::size_t at = 0; at < source.data.size(); at += 7) {
      ASSERT_TRUE(zip.write(bytes_of(source.data.substr(at, 7))));
    }
    ASSERT_TRUE(zip.end_member());
  }
  ASSERT_TRUE(zip.finish());
  EXPECT_EQ(zip.offset(), static_cast<std::uint64_t>(::lseek(fd.get(), 0, SEEK_END)));
}

TEST(ZipWriterTest, Crc32MatchesTheStandardCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32_update(0, bytes_of(check)), 0xCBF43926u);
  // Continued over pieces it is the same.
  EXPECT_EQ(crc32_update(crc32_update(0, bytes_of("1234")), bytes_of("56789")), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, {}), 0u);
}

// The classic records and the zip64 ones (forced with a tiny limit, since a 4 GiB member has no place in a
// test) are read alike by an independent parser and by the system's zip tools.
TEST(ZipWriterTest, ClassicAndZip64ArchivesAreReadableAndBackToBack) {
  const std::vector<Source> sources = {
      {"tarnwick.sqlite3", std::string(100, 'x') + "snapshot"},
      {"attachments/a.png", "png bytes"},
      {"small", "1"},
  };
  for (std::uint64_t limit : {kZip64Limit, std::uint64_t{5}}) {
    SCOPED_TRACE(limit);
    test::TempDir dir;
    const auto file = dir / "t.zip";
    write_zip(file, sources, limit);
    const auto records = test::read_zip_records(file);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->members.size(), sources.size());
    EXPECT_TRUE(test::zip_members_back_to_back(*records));
    EXPECT_EQ(records->zip64_end, limit != kZip64Limit);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const auto& m = records->members[i];
      SCOPED_TRACE(m.name);
      const bool zip64 = m.size >= limit;
      EXPECT_EQ(m.name, sources[i].name);
      EXPECT_EQ(m.data, sources[i].data);
      EXPECT_EQ(m.crc, test::reference_crc32(sources[i].data));
      EXPECT_EQ(m.local_crc, m.crc);
      EXPECT_EQ(m.size, sources[i].data.size());
      EXPECT_EQ(m.compressed_size, m.size);
      EXPECT_EQ(m.local_size, m.size);
      EXPECT_EQ(m.local_compressed_size, m.size);
      EXPECT_EQ(m.local_version, zip64 ? 45 : 10);
      EXPECT_EQ(m.version, m.local_version);
      EXPECT_EQ(m.made_by, 0x032D);
      EXPECT_EQ(m.local_flags, 0);
      EXPECT_EQ(m.flags, 0);
      EXPECT_EQ(m.method, 0);
      EXPECT_EQ(m.local_method, 0);
      EXPECT_EQ(m.time, 0x0000);
      EXPECT_EQ(m.date, 0x0021);
      EXPECT_EQ(m.local_date, 0x0021);
      EXPECT_EQ(m.external_attributes, 0x81A40000u);
      // The last member is small but lies beyond the limit: only its offset needs the zip64 field.
      EXPECT_EQ(m.zip64_extra, zip64 || m.local_offset >= limit);
    }
    if (test::has_program("unzip")) {
      EXPECT_TRUE(test::unzip_test_passes(file));
    }
    if (test::has_program("python3")) {
      EXPECT_EQ(test::python_zip_names(file), "tarnwick.sqlite3\nattachments/a.png\nsmall\n");
    }
  }
}

TEST(ZipWriterTest, AMemberThatOutgrowsItsClassicHeaderFails) {
  test::TempDir dir;
  UniqueFd fd(::open((dir / "t.zip").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  StoredZipWriter zip(fd.get(), 8);
  ASSERT_TRUE(zip.begin_member("m", 3));
  ASSERT_TRUE(zip.write(bytes_of("0123456789")));
  const auto ended = zip.end_member();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), IoKind::InvalidData);
}

}  // namespace
}  // namespace tw
