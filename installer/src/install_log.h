// The Installer's log: a short record, in the install folder, of what the
// last run's extraction did, above all the package's files it left out for
// safety. Written afresh on every run, so it never describes an older one.
#pragma once

#include <string>

#include "extract.h"

namespace tavro {

inline constexpr char kInstallLogFileName[] = "instalador.log";

// The log's bytes: UTF-8 with a byte-order mark and CRLF line ends, as
// Notepad reads them on every Windows. `failure` is the message the user was
// shown when the extraction failed, or empty.
std::string ExtractionLogText(const std::string& install_dir,
                              const ExtractReport& report,
                              const std::string& failure);

// The paragraph that ends the final message when the extraction left files
// out, naming the log when it was written; empty when nothing was left out.
std::string SkippedNotice(const ExtractReport& report,
                          const std::string& log_path, bool logged);

}  // namespace tavro
