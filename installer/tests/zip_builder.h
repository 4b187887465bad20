// Builds small ZIP archives in memory for the extraction tests, including
// deliberately damaged ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::testing {

constexpr uint16_t kMadeByUnix = 0x0314;  // Unix, version 2.0
constexpr uint16_t kMadeByFat = 0x0014;   // MS-DOS, version 2.0
constexpr uint32_t kUnixFile = 0100644u << 16;
constexpr uint32_t kUnixDir = (040755u << 16) | 0x10;

struct ZipSpec {
  std::string name = "";
  std::string content = "";
  uint16_t method = 8;  // 0 stored, 8 deflate, anything else as given
  uint16_t made_by = kMadeByUnix;
  uint32_t external = kUnixFile;
  std::optional<uint32_t> crc = std::nullopt;  // instead of the true CRC-32
  std::optional<uint64_t> uncompressed_size = std::nullopt;  // instead of the true size
  std::optional<std::string> data = std::nullopt;  // instead of the compressed data
  // No local record of its own: the central record points at this offset
  // (another entry's local header, or bytes inside another entry).
  std::optional<uint64_t> local_offset = std::nullopt;
};

struct ZipOptions {
  std::string comment;
  bool zip64 = false;  // ZIP64 records and extra fields throughout
};

std::string BuildZip(const std::vector<ZipSpec>& entries,
                     const ZipOptions& options = {});

// The local header and data that BuildZip writes for `entry` (30 bytes of
// header, the name, then the data).
std::string LocalRecord(const ZipSpec& entry);

// An entry of `size` zero bytes (a multiple of 1 MiB), deflated as about
// 1,000:1 without deflating it all: one flushed megabyte repeated.
ZipSpec ZeroBomb(const std::string& name, uint64_t size);

// Raw deflate (no zlib header) of `data`.
std::string Deflate(const std::string& data);

}  // namespace tavro::testing
