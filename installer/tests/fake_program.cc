// A stand-in for the outside programs the installer starts (where.exe,
// powershell.exe, wscript.exe, ...), installed under those names in a folder
// put first on PATH. Each run:
//   - records one call in $FAKE_RECORD_DIR as "NNNN.call": the program's
//     name, its current folder and every argument, in UTF-8, each ended by a
//     NUL byte (NNNN numbers the calls of all fake programs in order);
//   - when FAKE_RECORD_VARS names variables (separated by ';'), records those
//     that are set as "NNNN.vars": "NAME=value" each ended by a NUL byte;
//   - prints the bytes of "<name>.stdout" from that folder, when present;
//   - exits with the number in "<name>.exit", when present, else 0.
// On Windows the arguments are read back from the command line with
// CommandLineToArgvW, so the record shows exactly what the quoting delivered.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string Utf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr,
                                    nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) {
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  }
  return out;
}

std::wstring Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? static_cast<size_t>(n - 1) : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), n);
  return out;
}

std::string RecordDir() {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(L"FAKE_RECORD_DIR", buffer, 4096);
  return n > 0 && n < 4096 ? Utf8(buffer) : std::string();
}

std::string ProgramName() {
  wchar_t buffer[4096];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, 4096);
  std::wstring path(buffer, n);
  return Utf8(path.substr(path.find_last_of(L"\\/") + 1).c_str());
}

std::string CurrentDir() {
  wchar_t buffer[4096];
  const DWORD n = GetCurrentDirectoryW(4096, buffer);
  return n > 0 && n < 4096 ? Utf8(buffer) : std::string();
}

std::vector<std::string> Arguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; argv != nullptr && i < count; ++i) args.push_back(Utf8(argv[i]));
  if (argv != nullptr) LocalFree(argv);
  return args;
}

// Publishes `tmp` as `target` unless `target` exists already.
bool Publish(const std::string& tmp, const std::string& target) {
  return MoveFileExW(Wide(tmp).c_str(), Wide(target).c_str(), 0) != 0;
}

std::string UniqueSuffix() { return std::to_string(GetCurrentProcessId()); }

std::string Variable(const std::string& name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(Wide(name).c_str(), buffer, 4096);
  return n > 0 && n < 4096 ? Utf8(buffer) : std::string();
}

void WriteStdout(const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(),
            static_cast<DWORD>(bytes.size()), &written, nullptr);
}

constexpr char kSep = '\\';
#else
std::vector<std::string> g_argv;

std::string RecordDir() {
  const char* dir = std::getenv("FAKE_RECORD_DIR");
  return dir ? dir : "";
}

std::string ProgramName() {
  const std::string& path = g_argv[0];
  return path.substr(path.find_last_of('/') + 1);
}

std::string CurrentDir() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : "";
}

std::vector<std::string> Arguments() {
  return std::vector<std::string>(g_argv.begin() + 1, g_argv.end());
}

bool Publish(const std::string& tmp, const std::string& target) {
  if (link(tmp.c_str(), target.c_str()) != 0) return false;
  unlink(tmp.c_str());
  return true;
}

std::string UniqueSuffix() { return std::to_string(getpid()); }

std::string Variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

void WriteStdout(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

constexpr char kSep = '/';
#endif

bool ReadFile(const std::string& path, std::string* contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  contents->assign(std::istreambuf_iterator<char>(in),
                   std::istreambuf_iterator<char>());
  return true;
}

int Run() {
  const std::string dir = RecordDir();
  if (dir.empty()) return 90;
  const std::string name = ProgramName();

  std::string record = name + '\0' + CurrentDir() + '\0';
  for (const std::string& arg : Arguments()) record += arg + '\0';

  const std::string tmp = dir + kSep + ".tmp-" + UniqueSuffix();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
    if (!out) return 91;
  }
  char number[16];
  for (int n = 1;; ++n) {
    std::snprintf(number, sizeof number, "%04d", n);
    if (Publish(tmp, dir + kSep + number + ".call")) break;
    if (n > 9999) return 92;
  }

  const std::string wanted = Variable("FAKE_RECORD_VARS");
  if (!wanted.empty()) {
    std::string vars;
    size_t start = 0;
    while (start <= wanted.size()) {
      size_t end = wanted.find(';', start);
      if (end == std::string::npos) end = wanted.size();
      const std::string name = wanted.substr(start, end - start);
      const std::string value = name.empty() ? "" : Variable(name);
      if (!value.empty()) vars += name + "=" + value + '\0';
      start = end + 1;
    }
    std::ofstream out(dir + kSep + number + ".vars", std::ios::binary);
    out.write(vars.data(), static_cast<std::streamsize>(vars.size()));
  }

  std::string output;
  if (ReadFile(dir + kSep + name + ".stdout", &output)) WriteStdout(output);
  std::string status;
  if (ReadFile(dir + kSep + name + ".exit", &status)) {
    return std::atoi(status.c_str());
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain() { return Run(); }
#else
int main(int argc, char** argv) {
  g_argv.assign(argv, argv + argc);
  return Run();
}
#endif
