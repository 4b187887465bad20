// How a ZIP entry's name becomes a path inside the install folder, and which
// names are left out because Windows would not store them as named.
#pragma once

#include <string>
#include <string_view>

namespace tavro {

struct EntryName {
  // Cleaned by Windows path rules: both slashes separate, "." and ".."
  // resolved lexically, components joined with '\\'.
  std::string path;
  // Why the entry is left out, in Portuguese; nullptr when it is kept.
  const char* skip_reason = nullptr;

  bool kept() const { return skip_reason == nullptr; }
};

// Cleans `name` and decides whether it is safe to store. Left out: a name
// that climbs out of the install folder or merely begins with ".."; an
// absolute one (drive or network share); one holding a colon anywhere
// (drive-relative names, NTFS alternate streams); one with a component that
// Windows reserves for a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM and
// LPT with a superscript 1-3, CONIN$, CONOUT$; any case, with or without an
// extension) or that ends in a dot or a space.
EntryName CleanEntryName(std::string_view name);

// `path` (UTF-8) with letters folded the way Windows file names compare:
// ASCII, Latin-1 and Latin Extended-A letters in either case give the same
// key. Bytes that are not valid UTF-8 are kept as they are.
std::string CaseFoldKey(std::string_view path);

}  // namespace tavro
