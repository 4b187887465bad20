// Unpacking the embedded application package into the install folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "status.h"

namespace tavro {

// What an archive may unpack to: the sum of its files' sizes, and how many
// times its compressed size a file larger than `ratio_exempt_size` may be.
// A short run of one repeated byte legitimately compresses past any sensible
// ratio, so small files are held only to the total.
struct ExtractLimits {
  uint64_t total_size = uint64_t{64} << 20;
  uint64_t max_ratio = 200;
  uint64_t ratio_exempt_size = uint64_t{64} << 10;
};

// An entry left out because its name is not safe to store.
struct SkippedEntry {
  std::string name;    // as the archive holds it
  std::string reason;  // in Portuguese
};

struct ExtractReport {
  size_t files_written = 0;
  std::vector<SkippedEntry> skipped;
};

// Unpacks the ZIP archive `archive` into `install_dir`: adds and overwrites,
// never deletes anything it did not write. The whole archive is checked
// before the install folder is touched: its structure, the names (entries
// with unsafe names are left out and listed in `report`; two names for one
// file, even in different case, refuse the archive), the limits, and every
// file's content against its declared size and CRC-32. A file whose writing
// fails is removed, and the first error ends the extraction.
Status ExtractArchive(Env& env, std::string_view archive,
                      const std::string& install_dir, ExtractReport* report,
                      const ExtractLimits& limits = {});

// Unpacks the embedded "payload.zip" into `install_dir`.
Status extractPayload(Env& env, const std::string& install_dir,
                      ExtractReport* report);

}  // namespace tavro
