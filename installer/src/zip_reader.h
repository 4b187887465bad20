// A reader of ZIP archives held in memory: the central directory, the local
// headers, and stored or deflated content streamed out in pieces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace tavro {

struct ZipEntry {
  std::string name;  // as stored: bytes, components separated by '/'
  uint16_t version_made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t external_attributes = 0;
  uint64_t local_header_offset = 0;
  // Where the content starts, past the local header (found when the archive
  // is opened).
  uint64_t data_offset = 0;

  // A trailing '/' in the name, or a directory in the external attributes
  // (Unix file type for Unix/macOS creators, the MS-DOS directory bit for
  // FAT/NTFS/VFAT creators).
  bool IsDirectory() const;
};

// Streams one entry's content. At the end of the content the size and the
// CRC-32 are compared with the central directory; a mismatch is an error of
// the Read that reaches the end.
class ZipEntryReader {
 public:
  ZipEntryReader() = default;
  // A deflate reader's zlib state points back into the object itself.
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;
  virtual ~ZipEntryReader() = default;
  // Fills up to `capacity` bytes; *count == 0 with an ok status means the
  // content has ended and checked out.
  virtual Status Read(char* buffer, size_t capacity, size_t* count) = 0;
};

class ZipArchive {
 public:
  // Parses the central directory of `bytes`, which must outlive the archive,
  // and every entry's local header. Refused: anything that points outside
  // the archive, a stored entry whose two sizes differ, and entries whose
  // local headers or contents share bytes with another entry or with the
  // central directory.
  static Status Open(std::string_view bytes, ZipArchive* archive);

  // In central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  Status OpenEntry(const ZipEntry& entry,
                   std::unique_ptr<ZipEntryReader>* reader) const;

 private:
  std::string_view bytes_;
  std::vector<ZipEntry> entries_;
};

}  // namespace tavro
