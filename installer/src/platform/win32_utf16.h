// UTF-8 inside the installer, UTF-16 at the Win32 calls.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tavro {

std::wstring ToWide(std::string_view utf8);
std::string ToUtf8(std::wstring_view wide);

// The system's text for a Win32 error code, in the user's language.
std::string Win32ErrorText(DWORD code);

}  // namespace tavro
