// Text encodings the installer meets outside its own UTF-8: output of console
// programs and files read by Windows' script host.
#pragma once

#include <string>
#include <string_view>

namespace tavro {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// `utf8` as UTF-16LE bytes preceded by the byte-order mark FF FE. A byte that
// does not belong to well-formed UTF-8 becomes U+FFFD.
std::string Utf16LeWithBom(std::string_view utf8);

}  // namespace tavro
