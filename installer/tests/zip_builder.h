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
  std::optional<uint32_t> uncompressed_size = std::nullopt;  // instead of the true size
  std::optional<std::string> data = std::nullopt;  // instead of the compressed data
};

struct ZipOptions {
  std::string comment;
  bool zip64 = false;  // ZIP64 records and extra fields throughout
};

std::string BuildZip(const std::vector<ZipSpec>& entries,
                     const ZipOptions& options = {});

// Raw deflate (no zlib header) of `data`.
std::string Deflate(const std::string& data);

}  // namespace tavro::testing
