#pragma once
// An independent reading of a stored zip file's records, for tests that check what a writer produced byte for
// byte, and the checks of the system's own zip tools (skipped when they are not installed).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

struct ZipRecordMember {
  std::string name;
  // Local header.
  std::uint64_t local_offset = 0;
  std::uint16_t local_version = 0;
  std::uint16_t local_flags = 0;
  std::uint16_t local_method = 0;
  std::uint16_t local_time = 0;
  std::uint16_t local_date = 0;
  std::uint32_t local_crc = 0;
  std::uint64_t local_size = 0;             // the sizes, from the zip64 field where present
  std::uint64_t local_compressed_size = 0;
  std::uint64_t data_offset = 0;
  // Central directory header.
  std::uint16_t made_by = 0;
  std::uint16_t version = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t external_attributes = 0;
  bool zip64_extra = false;  // the central header carries a zip64 extended information field

  std::string data;  // the member's stored bytes
};

struct ZipRecords {
  std::vector<ZipRecordMember> members;  // in central-directory order
  std::uint64_t directory_offset = 0;
  std::uint64_t directory_size = 0;
  bool zip64_end = false;
  std::uint64_t file_size = 0;
};

// Reads the records of a zip file without a comment. Adds a test failure and answers none when they are
// malformed.
std::optional<ZipRecords> read_zip_records(const std::filesystem::path& file);

// The members lie back to back from offset 0 in directory order, and the directory follows the last one.
bool zip_members_back_to_back(const ZipRecords& records);

// CRC-32 as zip computes it, written independently of the product's.
std::uint32_t reference_crc32(const std::string& bytes);

// Whether a program can be found on PATH.
bool has_program(const std::string& name);

// `unzip -tq` of the file succeeds.
bool unzip_test_passes(const std::filesystem::path& file);
// Python's zipfile opens the file, finds every member stored, and its CRC check passes; answers the member
// names, one a line, or none on failure.
std::optional<std::string> python_zip_names(const std::filesystem::path& file);

}  // namespace tw::test
