// Drives the Windows download and signature check on their own, so the
// WinHTTP and Authenticode code paths can be tested under Wine against the
// loopback server:
//   download_probe get <url> <dest> <limit-seconds>  -> "status <n>" | "error <text>"
//   download_probe verify <path>                      -> "ok" | "error <text>"
// Output is UTF-8 on standard output; the exit status is always 0.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/win32_env.h"
#include "platform/win32_utf16.h"

int wmain(int argc, wchar_t** argv) {
  tavro::Win32Env env;
  std::string out;
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"get" && argc == 5) {
    int status = 0;
    tavro::Status s = env.HttpGetToFile(tavro::ToUtf8(argv[2]), tavro::ToUtf8(argv[3]), 0666,
                                        std::chrono::seconds(_wtoi(argv[4])), &status);
    out = s.ok() ? "status " + std::to_string(status) : "error " + s.text();
  } else if (command == L"verify" && argc == 3) {
    tavro::Status s = env.VerifyInstallerSignature(tavro::ToUtf8(argv[2]));
    out = s.ok() ? "ok" : "error " + s.text();
  } else {
    out = "usage: download_probe get URL DEST SECONDS | verify PATH";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputs("\n", stdout);
  return 0;
}
