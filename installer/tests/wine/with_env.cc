// Starts a program with chosen environment variables and current folder, and
// returns its exit status. Under Wine the first Windows process gets the
// profile variables (LOCALAPPDATA, USERPROFILE, APPDATA) from the prefix, so
// the end-to-end test sets them here, one process further down.
//
//   with_env.exe [--cwd DIR] [NAME=VALUE]... -- PROGRAM [ARG]...
//
// An empty VALUE removes the variable.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/win32_utf16.h"

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring cwd;
  int i = 1;
  for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) {
    std::wstring arg = argv[i];
    if (arg == L"--cwd" && i + 1 < argc) {
      cwd = argv[++i];
      continue;
    }
    const size_t eq = arg.find(L'=');
    if (eq == std::wstring::npos) return 120;
    const std::wstring name = arg.substr(0, eq), value = arg.substr(eq + 1);
    SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
  }
  if (i + 1 >= argc) return 121;
  const std::string program = tavro::ToUtf8(argv[i + 1]);
  std::vector<std::string> args;
  for (int k = i + 2; k < argc; ++k) args.push_back(tavro::ToUtf8(argv[k]));
  std::wstring command_line =
      tavro::ToWide(tavro::BuildCommandLine(program, args));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(tavro::ToWide(program).c_str(), command_line.data(),
                      nullptr, nullptr, FALSE, 0, nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
    return 122;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  LocalFree(argv);
  return static_cast<int>(code);
}
