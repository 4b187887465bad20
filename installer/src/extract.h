// Unpacking the embedded application package into the install folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "status.h"

namespace tavro {

// The archive entry name cleaned by Windows path rules (both slashes
// separate), or nullopt when the entry must be skipped: the name climbs out or
// merely begins with "..", is absolute (drive or network share), holds a
// colon anywhere (drive-relative names, NTFS alternate streams), or has a
// component that Windows reserves for a device (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9, COM and LPT with a superscript 1-3, CONIN$, CONOUT$; any case, with
// or without an extension) or that ends in a dot or a space.
std::optional<std::string> CleanEntryName(std::string_view name);

// Unpacks the ZIP archive `archive` into `install_dir`: adds and overwrites,
// never deletes. The first error ends the extraction and is returned.
Status ExtractArchive(Env& env, std::string_view archive,
                      const std::string& install_dir);

// Unpacks the embedded "payload.zip" into `install_dir`.
Status extractPayload(Env& env, const std::string& install_dir);

}  // namespace tavro
